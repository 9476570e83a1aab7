#pragma once
// A loop device over an image file, for tests that need a real block device.
// It needs root and losetup; where the machine offers none, attached() is
// false and why() says why, so the test can skip with that reason.

#include <filesystem>
#include <string>

namespace zelto::test {

class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  // Makes the device take the image file's current size (losetup -c): a
  // file truncated to 0 turns it into a disk that was unplugged.
  void refresh_size() const;

 private:
  std::string path_;
  std::string why_;
};

}  // namespace zelto::test
