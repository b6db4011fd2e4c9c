// Packs one directory with the client's packer and reports what it made, so
// that run.sh can time it against tar | zstd and weigh its peak memory
// against the layer it holds.
#include <chrono>
#include <iostream>

#include "oci/pack.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tovak_pack_bench DIR\n";
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    const tovak::oci::Packed packed = tovak::oci::pack_dir(argv[1]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << "files " << packed.files << "\nuncompressed " << packed.uncompressed << "\nlayer " << packed.size
              << "\ndigest " << packed.digest << "\nseconds " << elapsed.count() << "\n";
  } catch (const tovak::oci::PackError& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  return 0;
}
