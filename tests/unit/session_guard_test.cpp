// SPDX-License-Identifier: MIT
// The session's pending-exposure guard, as a front end applies it to its own
// commands on camera(): refused while the pixels are due, without a transfer;
// allowed again once the exposure is gone.
#include <gtest/gtest.h>

#include "fake_zansdk.hpp"
#include "zansdk_session.hpp"

namespace {

TEST(SessionGuard, RefusesACommandOfTheCallersOwnWhileAnExposureIsPending) {
  fake.reset();
  fake.attached = 1;
  fake.params.width = 100;
  fake.params.height = 80;
  auto session = zansdk::Session::open("0");
  session->refuse_while_pending("writing the EEPROM");  // nothing pending yet

  const zansdk::FramePlan plan = session->plan(zansdk::whole_sensor(session->params()));
  session->start_exposure(zansdk::ExposureRequest{plan.window, 1000});
  const size_t calls = fake.calls.size();
  try {
    auto io = session->io_lock();
    session->refuse_while_pending("writing the EEPROM");
    FAIL() << "not refused";
  } catch (const zansdk::Error& error) {
    EXPECT_EQ(error.code(), ZAN_ERROR_BUSY);
    EXPECT_NE(std::string(error.what())
                  .find("writing the EEPROM is not possible while an "
                        "exposure is pending"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(fake.calls.size(), calls) << "the guard sends nothing";

  session->abort_exposure();
  auto io = session->io_lock();
  EXPECT_NO_THROW(session->refuse_while_pending("writing the EEPROM"));
}

}  // namespace
