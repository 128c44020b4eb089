// Installs a package into a base directory, as the self-upgrade does, until the tests kill it.
#include <cstdio>

#include "app/upgrade/package.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE BASEDIR\n", argv[0]);
    return 2;
  }
  if (auto err = upgrade::InstallPackage(argv[1], argv[2])) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
