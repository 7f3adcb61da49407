#include "packer.h"

int main(int argc, char** argv) {
  static molvarin::Packer packer;
  molvarin::StartSession(packer, argc, argv);
  molvarin::RunPacker(packer);
}
