// The shipped file itself: what it exports and what it binds.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    // An unopened pipe gives an empty text, the same as a command that prints nothing, so the
    // tests below fail on their expectations instead of passing unrun.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(Binary, ExportsOnlyTheLoadEntryPoint) {
    std::string table = run(std::string("nm -D --defined-only ") + QORA_MODULE_PATH);
    std::set<std::string> names;
    size_t start = 0;
    for (size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = table.substr(start, end - start);
        // The symbol name is the text after the last space: "0000000000001139 T IDL_Load" gives
        // "IDL_Load".
        names.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(names, std::set<std::string>{"IDL_Load"}) << table;
}

TEST(Binary, BindsTheCameraLibraryByNameBesideItself) {
    std::string dynamic = run(std::string("objdump -p ") + QORA_MODULE_PATH);
    EXPECT_NE(dynamic.find("NEEDED               libPvAPI.so"), std::string::npos) << dynamic;
    // The loader expands $ORIGIN to the directory of the module itself, so the library is found
    // there whatever the working directory is.
    EXPECT_NE(dynamic.find("$ORIGIN"), std::string::npos) << dynamic;
}

} // namespace
