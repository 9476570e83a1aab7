#include "assemble/assemble.hpp"

#include "error/core_error.hpp"

namespace zelto {

Assembled assemble_storage(SourcePtr source, const Assembly& assembly) {
  // Joining disks into a RAID needs the RAID reader; without it, a request
  // for one is refused rather than scanned as a single disk.
  if (assembly.raid || !assembly.members.empty())
    throw CoreError::message("A montagem de RAID com vários discos não está disponível nesta versão.");
  Assembled out;
  out.source = std::move(source);
  return out;
}

}  // namespace zelto
