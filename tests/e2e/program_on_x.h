// The whole program shown on an X server of the test's own, with a window manager: the cases of
// ProgramOnX each start the server and the program afresh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "../win/xserver.h"
#include "program.h"

namespace palimbrosa::e2e {

using win::testing::XServer;

class ProgramOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "Xvfb could not be started";
    p.setDisplay(std::getenv("DISPLAY"));
  }
  XServer x;
  Program p;
};

}  // namespace palimbrosa::e2e
