// Packs one directory with the client's packer and, given a registry origin,
// pushes it there the way a static deploy does, so that run.sh can time the
// packing against tar | zstd and weigh the peak memory of the whole push
// against the layer it holds.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "oci/pack.hpp"
#include "oci/registry_push.hpp"

namespace {

// The process's peak resident memory so far, in KiB (VmHWM).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: tovak_pack_bench DIR [https://REGISTRY]\n";
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    const tovak::oci::Packed packed = tovak::oci::pack_dir(argv[1]);
    std::cout << "files " << packed.files << "\nuncompressed " << packed.uncompressed << "\nlayer " << packed.size
              << "\ndigest " << packed.digest << "\nseconds " << seconds_since(start) << "\npeak_kib_packed "
              << peak_kib() << "\n";
    if (argc == 3) {
      start = std::chrono::steady_clock::now();
      const std::string registry = argv[2];
      const auto push = tovak::oci::RegistryPush::connect(registry, "bench", registry, "bench", "site");
      const tovak::oci::PushedSite pushed = push.push_site(packed, {"v1", "latest"});
      std::cout << "manifest " << pushed.manifest_digest << "\npush_seconds " << seconds_since(start)
                << "\npeak_kib_pushed " << peak_kib() << "\n";
    }
  } catch (const tovak::oci::PackError& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  } catch (const tovak::oci::RegistryError& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  return 0;
}
