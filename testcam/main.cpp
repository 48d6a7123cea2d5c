// qora-testcam: a GigE Vision camera for tests (see README.md beside this
// file). It answers on its control port once it is ready, and ends with its
// parent process and on SIGINT, SIGTERM and SIGHUP.
#include "control.h"
#include "description.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> quit{false};

void onSignal(int) {
    quit = true;
}

const char kUsage[] =
    "Usage: qora-testcam [OPTION...]\n"
    "A GigE Vision camera for tests.\n"
    "\n"
    "  -i, --address ADDRESS     the IPv4 address it answers on (127.0.0.1)\n"
    "  -g, --genicam FILE        its GenICam description (.xml or .xml.gz); ours otherwise\n"
    "  -s, --serial TEXT         its serial number (QT0001)\n"
    "      --zip                 serve the description zipped\n"
    "      --set FEATURE=VALUE   set a feature of the description before it starts\n"
    "      --poke ADDRESS=VALUE  set a 32-bit register (numbers in C notation)\n"
    "      --line-rate GBPS      the link's rate in Gb/s: never streams faster (10)\n"
    "      --patterns N          frames of distinct pixels, made before streaming (4)\n"
    "      --first-block-id N    the first frame's block id (1)\n"
    "      --no-segmentation     one packet per message, never UDP_SEGMENT\n"
    "      --temperature C       DeviceTemperature of our description (41.5)\n"
    "      --seed N              of the faults' random choices (1)\n"
    "Faults (fractions from 0 to 1 of packets or of frames):\n"
    "      --loss F              packets not sent (resent when asked)\n"
    "      --burst N             lost packets come in runs of N (1)\n"
    "      --no-resend           resend requests go unanswered\n"
    "      --reorder F           packets swapped with the next\n"
    "      --duplicate F         packets sent twice\n"
    "      --truncate F          packets cut to half their data\n"
    "      --oversize F          packets 16 bytes longer than the packet size\n"
    "      --no-leader F         frames without a leader\n"
    "      --no-trailer F        frames without a trailer\n"
    "      --wrong-block-id F    frames with one packet of another block id\n"
    "      --trailer-first F[@ID]  frames whose trailer comes before their leader and data,\n"
    "                            with packet id ID (the frame's own)\n"
    "      --payload-id-offset N payload packet ids N beyond their place (resent right)\n"
    "      --inject-from ADDRESS before each frame a forged copy (pixels 0xEEEE) from\n"
    "                            ADDRESS: the camera's own (another port) or any other\n"
    "      --unknown-payload F   frames whose leader names a payload type no receiver knows\n"
    "      --stall N:MS          every N-th frame pauses halfway for MS milliseconds\n"
    "      --power-loss-after N  after N frames nothing answers or streams any more\n"
    "      --stream-stops-after N  after N frames of each acquisition the stream ends;\n"
    "                            control goes on\n"
    "      --block-id-zero-after N  after N frames of each acquisition every frame has\n"
    "                            block id 0\n"
    "      --ack-status CODE[@ADDRESS]  reads and writes answered with that status\n"
    "      --ack-short [ADDRESS] answers 4 bytes shorter than asked\n"
    "      --ack-delay MS[@ADDRESS]  answers MS milliseconds late\n"
    "      --ack-faults N        the three above hit the first N answers only\n"
    "      --ack-pending ADDRESS answers \"pending\" once a second, never the answer\n"
    "Hostile descriptions:\n"
    "      --url TEXT            the first URL instead; {address} and {size} become the\n"
    "                            file's (hex); a last * fills 512 bytes, no NUL\n"
    "      --url-later TEXT      the same, from the second read of the URL on\n"
    "      --zip-lie KIND        the zip's directory lies: sizes or offset\n"
    "      --zip-bomb MIB        the zipped description padded with MIB MiB of spaces\n"
    "  -h, --help                this text\n";

bool number(const char *text, double low, double high, double *out) {
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end || !(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

bool integer(const char *text, unsigned long long *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end || errno) return false;
    *out = v;
    return true;
}

// "VALUE" or "VALUE@ADDRESS".
bool withAddress(const char *text, unsigned long long *value, int64_t *address) {
    std::string s(text);
    size_t at = s.find('@');
    unsigned long long a = 0;
    if (at != std::string::npos) {
        if (!integer(s.substr(at + 1).c_str(), &a) || a > 0xFFFFFFFF) return false;
        *address = int64_t(a);
        s.resize(at);
    }
    return integer(s.c_str(), value);
}

bool parse(int argc, char **argv, testcam::Options *o) {
    testcam::Faults &f = o->faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        double d = 0;
        auto fraction = [&](double *field) {
            if (!v || !number(v, 0, 1, field)) return false;
            ++i;
            return true;
        };
        auto count = [&](long *field) {
            if (!v || !integer(v, &n) || n > 1000000000) return false;
            *field = long(n);
            ++i;
            return true;
        };
        auto pair = [&](std::string *name, std::string *value) {
            const char *eq = v ? strchr(v, '=') : nullptr;
            if (!eq) return false;
            *name = std::string(v, eq);
            *value = eq + 1;
            ++i;
            return true;
        };
        bool ok = true;
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if ((a == "-i" || a == "--address") && v) {
            o->address = v, ++i;
        } else if ((a == "-g" || a == "--genicam") && v) {
            o->genicam = v, ++i;
        } else if ((a == "-s" || a == "--serial") && v) {
            o->serial = v, ++i;
        } else if (a == "--zip") {
            o->zip = true;
        } else if (a == "--set") {
            std::string name, value;
            ok = pair(&name, &value);
            if (ok) o->features.emplace_back(name, value);
        } else if (a == "--poke") {
            std::string name, value;
            unsigned long long ad = 0, va = 0;
            ok = pair(&name, &value) && integer(name.c_str(), &ad) && integer(value.c_str(), &va) &&
                 ad <= 0xFFFFFFFF && va <= 0xFFFFFFFF;
            if (ok) o->pokes.emplace_back(uint32_t(ad), uint32_t(va));
        } else if (a == "--line-rate") {
            ok = v && number(v, 0.001, 1000, &d);
            o->lineRate = d * 1e9, ++i;
        } else if (a == "--patterns") {
            ok = v && integer(v, &n) && n >= 1 && n <= 64;
            o->patterns = unsigned(n), ++i;
        } else if (a == "--first-block-id") {
            ok = v && integer(v, &n) && n >= 1;
            o->firstBlockId = n, ++i;
        } else if (a == "--no-segmentation") {
            o->segmentation = false;
        } else if (a == "--temperature") {
            ok = v && number(v, -273, 1000, &o->temperature), ++i;
        } else if (a == "--seed") {
            ok = v && integer(v, &n);
            f.seed = uint32_t(n), ++i;
        } else if (a == "--loss") {
            ok = fraction(&f.loss);
        } else if (a == "--burst") {
            ok = v && integer(v, &n) && n >= 1 && n <= 100000;
            f.burst = unsigned(n), ++i;
        } else if (a == "--no-resend") {
            f.noResend = true;
        } else if (a == "--reorder") {
            ok = fraction(&f.reorder);
        } else if (a == "--duplicate") {
            ok = fraction(&f.duplicate);
        } else if (a == "--truncate") {
            ok = fraction(&f.truncate);
        } else if (a == "--oversize") {
            ok = fraction(&f.oversize);
        } else if (a == "--no-leader") {
            ok = fraction(&f.noLeader);
        } else if (a == "--no-trailer") {
            ok = fraction(&f.noTrailer);
        } else if (a == "--wrong-block-id") {
            ok = fraction(&f.wrongBlockId);
        } else if (a == "--trailer-first" && v) {
            std::string text(v);
            size_t at = text.find('@');
            if (at != std::string::npos) {
                ok = integer(text.substr(at + 1).c_str(), &n) && n <= 0xFFFFFFFF;
                f.trailerFirstId = int64_t(n);
                text.resize(at);
            }
            ok = ok && number(text.c_str(), 0, 1, &f.trailerFirst), ++i;
        } else if (a == "--payload-id-offset") {
            ok = v && integer(v, &n) && n <= 0xFFFFFF;
            f.payloadIdOffset = uint32_t(n), ++i;
        } else if (a == "--inject-from" && v) {
            f.injectFrom = v, ++i;
        } else if (a == "--unknown-payload") {
            ok = fraction(&f.unknownPayload);
        } else if (a == "--stall") {
            unsigned every = 0, ms = 0;
            ok = v && sscanf(v, "%u:%u", &every, &ms) == 2 && every > 0;
            f.stallEvery = every, f.stallMs = ms, ++i;
        } else if (a == "--power-loss-after") {
            ok = count(&f.powerLossAfter);
        } else if (a == "--stream-stops-after") {
            ok = count(&f.streamStopsAfter);
        } else if (a == "--block-id-zero-after") {
            ok = count(&f.blockIdZeroAfter);
        } else if (a == "--ack-status") {
            ok = v && withAddress(v, &n, &f.ackStatusAddress) && n > 0 && n <= 0xFFFF;
            f.ackStatus = uint16_t(n), ++i;
        } else if (a == "--ack-short") {
            f.ackShort = true;
            if (v && v[0] != '-') {
                ok = integer(v, &n) && n <= 0xFFFFFFFF;
                f.ackShortAddress = int64_t(n), ++i;
            }
        } else if (a == "--ack-delay") {
            ok = v && withAddress(v, &n, &f.ackDelayAddress) && n > 0 && n <= 600000;
            f.ackDelayMs = unsigned(n), ++i;
        } else if (a == "--ack-faults") {
            ok = count(&f.ackFaults);
        } else if (a == "--ack-pending") {
            ok = v && integer(v, &n) && n <= 0xFFFFFFFF;
            f.ackPendingAddress = int64_t(n), ++i;
        } else if (a == "--url" && v) {
            f.url = v, ++i;
        } else if (a == "--url-later" && v) {
            f.urlLater = v, ++i;
        } else if (a == "--zip-lie" && v) {
            f.zipLie = v, ++i;
            ok = f.zipLie == "sizes" || f.zipLie == "offset";
            o->zip = true;
        } else if (a == "--zip-bomb") {
            ok = v && integer(v, &n) && n >= 1 && n <= 4096;
            f.zipBombMiB = unsigned(n), ++i;
            o->zip = true;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "qora-testcam: bad option %s%s%s (see --help)\n", a.c_str(),
                    v ? " " : "", v ? v : "");
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Ends with the process that started it.
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    testcam::Options options;
    if (!parse(argc, argv, &options)) return 2;
    std::string xml, why;
    if (options.genicam.empty())
        xml = testcam::defaultDescription();
    else if (!testcam::readDescription(options.genicam, &xml, &why)) {
        fprintf(stderr, "qora-testcam: %s\n", why.c_str());
        return 1;
    }
    testcam::Control camera(options, testcam::Clock::now());
    if (!camera.setUp(xml, &why)) {
        fprintf(stderr, "qora-testcam: %s\n", why.c_str());
        return 1;
    }
    camera.serve(quit);
    return 0;
}
