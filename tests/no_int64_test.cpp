// The Windows module with a camera library that has no signed 64-bit
// operations (PvAttrInt64Get and PvAttrInt64Set absent from its exports, as
// in older vendor libraries): a 64-bit attribute is an unsupported datatype
// both ways, its value never converted, and the rest works as before.
#include "session.h"

#include <windows.h>

namespace {

using Lines = std::vector<std::string>;

class WithoutInt64 : public Session {
  protected:
    void SetUp() override {
        Session::SetUp();
        if (HasFatalFailure()) return;
        pvstub::addCamera({.address = "10.0.0.1"});
        pvstub::Attribute wide;
        wide.name = "Wide";
        wide.datatype = ePvDatatypeInt64;
        wide.wide = 5;
        pvstub::setAttribute(0, wide);
        open();
    }
};

TEST_F(WithoutInt64, A64BitAttributeIsUnsupportedAndTheRestWorks) {
    HMODULE library = GetModuleHandleW(L"PvAPI.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetProcAddress(library, "PvAttrInt64Get"), nullptr) << "the library in use";
    EXPECT_EQ(GetProcAddress(library, "PvAttrInt64Set"), nullptr);

    auto get = call("QORA_GET_ATTRIBUTE", {str("10.0.0.1"), str("Wide")});
    EXPECT_TRUE(get.abandoned);
    EXPECT_EQ(get.error, "QORA_GET_ATTRIBUTE: Unsupported Datatype");
    // Argument 2 is one the host would refuse to convert: it is never converted.
    auto set = call("QORA_SET_ATTRIBUTE", {str("10.0.0.1"), str("Wide"), idlhost::undefinedVar()});
    EXPECT_TRUE(set.abandoned);
    EXPECT_EQ(set.error, "QORA_SET_ATTRIBUTE: Unsupported Datatype");
    EXPECT_EQ(pvstub::calls(), (Lines{"PvAttrInfo(#1,Wide)", "PvAttrInfo(#1,Wide)"}));

    auto width = call("QORA_GET_ATTRIBUTE", {str("10.0.0.1"), str("Width")});
    ASSERT_FALSE(width.abandoned) << width.error;
    EXPECT_EQ(width.value->type, IDL_TYP_ULONG);
    EXPECT_EQ(width.value->value.ul, 64u);
    idlhost::release(width.value);
}

} // namespace
