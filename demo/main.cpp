// qora_demo: runs an IDL script through the module in the stand-in host, as
// prorun does, with the Aravis camera library, then sums up what the script
// acquired and draws a few of its frames into a PNG file. As in prorun, an
// installed module binds the libPvAPI.so beside it.
//
//   qora_demo [--module path/qora_dlm.so] [--camera-library path/libPvAPI.so]
//             [--ticks-per-second T] [--png frames.png] script.pro
//
// The script leaves its frames in `img` (width x height x N, 16-bit) and
// their records in `info`, as QORA_ACQUIRE(cam, n, info) gives them. Time
// stamps count T ticks a second: 1e9 through the Aravis camera library, whose
// time stamps are nanoseconds. Exit status: 0 when the script ran and its
// frames were summed up, 1 when a statement could not be run or the variables
// are missing, 2 when the script, the camera library or the module cannot be
// loaded or the picture cannot be written.
#include "frames.h"
#include "runner.h"
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char *kImage = "img";
constexpr const char *kRecords = "info";

int usage() {
    std::cerr << "usage: qora_demo [--module path/qora_dlm.so] [--camera-library "
                 "path/libPvAPI.so] [--ticks-per-second T] [--png frames.png] script.pro\n";
    return 2;
}

// The frames of `img`: 16-bit pixels, width x height x N (N = 1 may be left out).
struct Frames {
    const uint16_t *data = nullptr;
    uint32_t width = 0, height = 0, count = 0;
};

bool framesOf(IDL_VPTR v, Frames *out) {
    if (!v || !(v->flags & IDL_V_ARR) || (v->type != IDL_TYP_INT && v->type != IDL_TYP_UINT))
        return false;
    const IDL_ARRAY *a = v->value.arr;
    if (a->n_dim < 2 || a->n_dim > 3) return false;
    out->width = uint32_t(a->dim[0]);
    out->height = uint32_t(a->dim[1]);
    out->count = a->n_dim == 3 ? uint32_t(a->dim[2]) : 1;
    // Mono16 pixels are unsigned, whichever 16-bit type holds them.
    out->data = reinterpret_cast<const uint16_t *>(a->data);
    return true;
}

bool recordsOf(IDL_VPTR v, std::vector<demo::Record> *out, std::string *why) {
    if (!v || v->type != IDL_TYP_STRUCT) {
        *why = std::string(kRecords) + " holds no frame records";
        return false;
    }
    const struct {
        const char *tag;
        int type;
    } tags[] = {{"STATUS", IDL_TYP_LONG},
                {"WIDTH", IDL_TYP_ULONG},
                {"FRAMECOUNT", IDL_TYP_ULONG},
                {"TIMESTAMPLO", IDL_TYP_ULONG},
                {"TIMESTAMPHI", IDL_TYP_ULONG}};
    for (const auto &t : tags)
        if (idlhost::tagOffset(v, t.tag) < 0 || idlhost::tagType(v, t.tag) != t.type) {
            *why = std::string(kRecords) + " has no " + t.tag + " of the frame record's type";
            return false;
        }
    size_t n = size_t(v->value.s.arr->n_elts);
    for (size_t i = 0; i < n; ++i) {
        demo::Record r;
        r.status = idlhost::field<IDL_LONG>(v, i, "STATUS");
        r.width = idlhost::field<IDL_ULONG>(v, i, "WIDTH");
        r.frameCount = idlhost::field<IDL_ULONG>(v, i, "FRAMECOUNT");
        r.timestamp = uint64_t(idlhost::field<IDL_ULONG>(v, i, "TIMESTAMPHI")) << 32 |
                      idlhost::field<IDL_ULONG>(v, i, "TIMESTAMPLO");
        out->push_back(r);
    }
    return true;
}

std::string joined(const std::vector<uint32_t> &values) {
    std::string s;
    for (uint32_t v : values)
        s += (s.empty() ? "" : ", ") + std::to_string(v);
    return s;
}

// The summary, and the picture when a path is given. Returns the exit status.
int sumUp(const prorun::Runner &runner, double ticksPerSecond, const std::string &png) {
    std::vector<demo::Record> records;
    std::string why;
    Frames frames;
    if (!recordsOf(runner.variable(kRecords), &records, &why)) {
        std::cerr << "qora_demo: " << why << '\n';
        return 1;
    }
    if (!framesOf(runner.variable(kImage), &frames)) {
        std::cerr << "qora_demo: " << kImage << " holds no 16-bit frames\n";
        return 1;
    }

    demo::Summary s = demo::summarize(records, ticksPerSecond);
    std::printf("\n=== Summary\n");
    std::printf("Frames asked for: %zu (%u x %u pixels, 16 bits)\n", s.frames, frames.width,
                frames.height);
    std::printf("Frames whole: %zu (STATUS 0, WIDTH not 0), arrived incomplete: %zu (STATUS not "
                "0, WIDTH not 0), never captured: %zu (WIDTH 0)\n",
                s.whole, s.incomplete, s.neverCaptured);
    if (s.rate > 0)
        std::printf("Frame rate from the time stamps: %.2f frames per second (time stamps in "
                    "ticks of %g per second%s)\n",
                    s.rate, ticksPerSecond,
                    ticksPerSecond == 1e9 ? ": nanoseconds, as the Aravis camera library gives them"
                                          : "");
    else
        std::printf("Frame rate from the time stamps: not known (fewer than two whole frames "
                    "with rising time stamps)\n");
    std::printf("Frames missing from the frame counts: %llu\n",
                static_cast<unsigned long long>(s.missing));
    std::printf("Frame counts that do not rise: %zu\n", s.countsNotRising);
    if (png.empty()) return 0;

    demo::Montage m = demo::montage(frames.data, frames.width, frames.height, frames.count);
    if (!demo::writePng(png, m.picture, &why)) {
        std::cerr << "qora_demo: cannot write " << png << ": " << why << '\n';
        return 2;
    }
    std::printf("Picture of frames %s, side by side at 1/%u scale, grey levels %u (black) to %u "
                "(white): %s\n",
                joined(m.frames).c_str(), m.scale, m.low, m.high, png.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string module = DEMO_MODULE_PATH;
    std::string cameraLibrary;
    bool libraryNamed = false;
    std::string png, script;
    double ticksPerSecond = 1e9;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool valued = arg == "--module" || arg == "--camera-library" || arg == "--png" ||
                      arg == "--ticks-per-second";
        if (valued && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--module") module = value;
            if (arg == "--camera-library") {
                cameraLibrary = value;
                libraryNamed = true;
            }
            if (arg == "--png") png = value;
            if (arg == "--ticks-per-second") {
                char *end = nullptr;
                ticksPerSecond = std::strtod(value.c_str(), &end);
                if (*end || !(ticksPerSecond > 0)) return usage();
            }
        } else if (arg.rfind("--", 0) == 0 || !script.empty()) {
            return usage();
        } else {
            script = arg;
        }
    }
    if (script.empty()) return usage();
    if (!libraryNamed) cameraLibrary = prorun::cameraLibraryFor(module, DEMO_CAMERA_LIBRARY);

    std::ifstream in(script);
    if (!in) {
        std::cerr << "qora_demo: cannot read " << script << ": " << std::strerror(errno) << '\n';
        return 2;
    }
    if (!prorun::startSession("qora_demo", module, cameraLibrary, std::cerr)) return 2;

    prorun::Runner runner(std::cout, std::cerr);
    int failures = runner.runScript(in);
    std::cout.flush();
    int status = sumUp(runner, ticksPerSecond, png);
    std::fflush(stdout);
    prorun::endSession();
    return failures && status == 0 ? 1 : status;
}
