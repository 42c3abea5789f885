// A fixture for running the mover in-process over two scratch spools: the
// pauses between moves taken out, a delay of 0, and one cycle at a time with
// its status line and warnings captured.
#ifndef SPOOLPACER_TESTS_MOVER_FIXTURE_H_
#define SPOOLPACER_TESTS_MOVER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "app/options.h"
#include "platform/test_overrides.h"
#include "spool/spool_mover.h"
#include "test_support.h"

namespace spoolpacer::testing {

class MoverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::overrideSleepMillis([](std::int32_t) {});
    options.inputDirectory = in.path();
    options.outputDirectory = out.path();
    options.delay = 0;
  }
  void TearDown() override { platform::overrideSleepMillis({}); }

  // One scan and one processQueue of `mover`: the status line and warnings.
  std::pair<std::string, std::string> cycle(SpoolMover& mover) {
    CapturedStream status(std::cout);
    CapturedStream warnings(std::cerr);
    mover.scan();
    mover.processQueue();
    return {status.text(), warnings.text()};
  }
  // The same with a fresh mover over `options`.
  std::pair<std::string, std::string> cycle() {
    SpoolMover mover(options);
    return cycle(mover);
  }

  TempDir in;
  TempDir out;
  Options options;
};

}  // namespace spoolpacer::testing

#endif  // SPOOLPACER_TESTS_MOVER_FIXTURE_H_
