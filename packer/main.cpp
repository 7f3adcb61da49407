#include <cstring>

#include "packer.h"

int main(int argc, char** argv) {
  static molvarin::Packer packer;
  if (argc > 1 && std::strcmp(argv[1], "--recover") == 0) molvarin::RunRecovery(packer, argc, argv);
  molvarin::StartSession(packer, argc, argv);
  molvarin::RunPacker(packer);
}
