// A fresh host session per test: the stand-in camera library reset, the
// module loaded into the stand-in host, and nothing recorded yet.
#pragma once

#include "idlhost.h"
#include "pvstub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class Session : public ::testing::Test {
  protected:
    idlhost::Faults faults; // the host's, taken when the test sets up

    void SetUp() override {
        pvstub::reset();
        idlhost::reset(faults);
        ASSERT_EQ(idlhost::load(QORA_MODULE_PATH), 1);
        idlhost::clearMessages();
        pvstub::clearCalls();
    }
    void TearDown() override {
        idlhost::reset();
        pvstub::reset();
    }

    static IDL_VPTR str(const std::string &s) { return idlhost::stringVar(s); }
    static IDL_VPTR lng(IDL_LONG v) { return idlhost::longVar(v); }
    static idlhost::Outcome call(const std::string &name, const std::vector<IDL_VPTR> &args = {}) {
        return idlhost::call(name, args);
    }
    static std::vector<std::string> texts() { return idlhost::texts(); }

    // Opens the stand-in camera at `address` through the module, then forgets
    // what that printed and called.
    static void open(const std::string &address = "10.0.0.1") {
        auto out = call("QORA_OPEN", {str(address)});
        ASSERT_FALSE(out.abandoned) << out.error;
        idlhost::clearMessages();
        pvstub::clearCalls();
    }
};
