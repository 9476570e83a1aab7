#pragma once
// The cores this process may run on.

namespace zelto {

// The processors in this process's CPU affinity mask (a cpuset, taskset or a
// container's limit), at least one. std::thread::hardware_concurrency()
// counts every processor of the machine instead: threads sized by it on a
// machine shared through cpusets would outnumber the cores they can use and
// only wait on each other.
unsigned available_cores();

}  // namespace zelto
