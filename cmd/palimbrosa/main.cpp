/*
 * Passes the arguments to entry::Main and returns its exit code.
 */
#include "entry.h"

int main(int argc, char** argv) {
  return palimbrosa::entry::Main(argc, argv);
}
