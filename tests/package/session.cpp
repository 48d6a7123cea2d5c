// A short host session with the module as a Windows user installs it: the
// module file named on the command line, PvAPI.dll wherever Windows finds it
// when the module loads. Runs QORA_VERSION, QORA_OPEN, QORA_ACQUIRE with
// frame records and QORA_CLOSE in the stand-in host, checks what they give,
// and prints the files the module and the camera library were loaded from.
// Usage: package_session <qora_dlm.dll> <package_camera.dll>
#include "idlhost.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *const kAddress = "10.0.0.1";
constexpr uint32_t kW = 64, kH = 48; // the stand-in camera's image size
constexpr uint32_t kFrames = 3;

int failures = 0;

void check(bool ok, const std::string &what) {
    if (ok) return;
    std::printf("FAIL: %s\n", what.c_str());
    failures++;
}

// The file a loaded DLL was loaded from, "" when none of that name is loaded.
std::string loadedFrom(const char *name) {
    HMODULE dll = GetModuleHandleA(name);
    if (!dll) return "";
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(dll, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}

template <typename Fn> Fn entry(HMODULE dll, const char *name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// QORA_ACQUIRE's result and records: kFrames frames of kW x kH 16-bit
// pixels, each holding the pattern of its frame count, counts 1, 2, 3.
void checkAcquisition(IDL_VPTR image, IDL_VPTR records, uint8_t (*pattern)(uint32_t, size_t)) {
    bool isArray = image && image->type == IDL_TYP_INT && (image->flags & IDL_V_ARR);
    check(isArray, "QORA_ACQUIRE returns an integer array");
    if (!isArray) return;
    const IDL_ARRAY &a = *image->value.arr;
    bool shaped = a.n_dim == 3 && a.dim[0] == kW && a.dim[1] == kH && a.dim[2] == kFrames;
    check(shaped, "the array is 64 x 48 x 3");
    bool recorded = records->type == IDL_TYP_STRUCT && records->value.s.arr->dim[0] == kFrames;
    check(recorded, "argument 2 holds 3 frame records");
    if (!shaped || !recorded) return;
    const size_t slice = size_t(kW) * kH * 2;
    for (uint32_t i = 0; i < kFrames; i++) {
        std::string frame = "frame " + std::to_string(i);
        check(idlhost::field<IDL_LONG>(records, i, "STATUS") == 0, frame + " has status 0");
        check(idlhost::field<IDL_ULONG>(records, i, "WIDTH") == kW &&
                  idlhost::field<IDL_ULONG>(records, i, "HEIGHT") == kH,
              frame + " is 64 x 48");
        IDL_ULONG count = idlhost::field<IDL_ULONG>(records, i, "FRAMECOUNT");
        check(count == i + 1, frame + " has frame count " + std::to_string(i + 1));
        const uint8_t *bytes = a.data + i * slice;
        size_t k = 0;
        while (k < slice && bytes[k] == pattern(count, k))
            k++;
        check(k == slice,
              frame + " holds the camera's frame (byte " + std::to_string(k) + " differs)");
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <qora_dlm.dll> <package_camera.dll>\n", argv[0]);
        return 2;
    }
    check(GetModuleHandleA("PvAPI.dll") == nullptr, "PvAPI.dll is loaded before the module");
    int loaded = idlhost::load(argv[1]);
    if (loaded != 1) {
        std::printf("FAIL: loading %s gives %d (error %lu)\n", argv[1], loaded, GetLastError());
        return 1;
    }
    std::printf("module: %s\n", loadedFrom("qora_dlm.dll").c_str());
    std::printf("camera library: %s\n", loadedFrom("PvAPI.dll").c_str());

    HMODULE camera = LoadLibraryA(argv[2]);
    auto addCamera = entry<int (*)(const char *)>(camera, "sessionAddCamera");
    auto openCameras = entry<int (*)()>(camera, "sessionOpenCameras");
    auto pattern = entry<uint8_t (*)(uint32_t, size_t)>(camera, "sessionPatternByte");
    if (!addCamera || !openCameras || !pattern) {
        std::printf("FAIL: cannot use %s (error %lu)\n", argv[2], GetLastError());
        return 1;
    }
    addCamera(kAddress);

    idlhost::setEcho(true);
    idlhost::Outcome out = idlhost::call("QORA_VERSION", {});
    check(idlhost::texts() == std::vector<std::string>{"Version is 1 4"},
          "QORA_VERSION prints the stand-in library's version 1.4");

    out = idlhost::call("QORA_OPEN", {idlhost::stringVar(kAddress)});
    check(!out.abandoned && openCameras() == 1, "QORA_OPEN opens the camera: " + out.error);

    IDL_VPTR records = idlhost::undefinedVar();
    out = idlhost::call("QORA_ACQUIRE",
                        {idlhost::stringVar(kAddress), idlhost::longVar(kFrames), records});
    check(!out.abandoned, "QORA_ACQUIRE runs to its end: " + out.error);
    if (!out.abandoned) checkAcquisition(out.value, records, pattern);
    if (out.value) idlhost::release(out.value);

    out = idlhost::call("QORA_CLOSE", {idlhost::stringVar(kAddress)});
    check(!out.abandoned && openCameras() == 0, "QORA_CLOSE closes the camera");
    idlhost::exitHost();

    std::printf("session %s\n", failures ? "failed" : "passed");
    return failures ? 1 : 0;
}
