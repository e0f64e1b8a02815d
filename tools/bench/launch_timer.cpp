// SPDX-License-Identifier: MIT
// Starts programs one after the other on the X display in $DISPLAY and measures,
// from the fork to the server's MapNotify of the program's top-level window, how
// long each takes to put its window on the screen; then, with the program at
// rest, its peak resident memory (VmHWM). Runs alternate between the programs so
// that any drift in the machine touches them alike.
//   bench-launch-timer RUNS PROGRAM...
// Prints one line per program: path, median ms, min ms, max ms, median VmHWM kB.
#include "median.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int MapTimeoutMs = 30000;
constexpr auto RestTime = std::chrono::milliseconds(1000);

struct Sample {
    double launchMs;
    long peakKb;
};

xcb_atom_t Atom(xcb_connection_t *x, const char *name)
{
    auto *reply =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

std::optional<pid_t> WindowPid(xcb_connection_t *x, xcb_window_t window, xcb_atom_t netWmPid)
{
    auto *reply = xcb_get_property_reply(
        x, xcb_get_property(x, 0, window, netWmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<pid_t> pid;
    if (reply && xcb_get_property_value_length(reply) == 4)
        pid = static_cast<pid_t>(*static_cast<uint32_t *>(xcb_get_property_value(reply)));
    std::free(reply);
    return pid;
}

long PeakResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Waits for the MapNotify of a top-level window that belongs to `pid`.
std::optional<Clock::time_point> WaitForMap(xcb_connection_t *x, pid_t pid, xcb_atom_t netWmPid)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(MapTimeoutMs);
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    while (Clock::now() < deadline) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            const auto at = Clock::now();
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
            const bool ours =
                mapped && !map->override_redirect && WindowPid(x, map->window, netWmPid) == pid;
            std::free(event);
            if (ours)
                return at;
        }
        if (xcb_connection_has_error(x))
            return std::nullopt;
        poll(&fd, 1, 100);
    }
    return std::nullopt;
}

std::optional<Sample> LaunchOnce(xcb_connection_t *x, const char *program, xcb_atom_t netWmPid)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto mapped = WaitForMap(x, pid, netWmPid);
    std::optional<Sample> sample;
    if (mapped) {
        std::this_thread::sleep_for(RestTime);
        sample = Sample{std::chrono::duration<double, std::milli>(*mapped - start).count(),
                        PeakResidentKb(pid)};
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return sample;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: %s RUNS PROGRAM...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::vector<const char *> programs(argv + 2, argv + argc);

    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        (void)std::fprintf(stderr, "cannot connect to the X display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t netWmPid = Atom(x, "_NET_WM_PID");
    xcb_flush(x);

    std::vector<std::vector<Sample>> samples(programs.size());
    for (int run = -1; run < runs; ++run) { // run -1 warms the caches and is dropped
        for (size_t p = 0; p < programs.size(); ++p) {
            const auto sample = LaunchOnce(x, programs[p], netWmPid);
            if (!sample) {
                (void)std::fprintf(stderr, "%s: no window mapped within %d ms\n", programs[p],
                                   MapTimeoutMs);
                return 1;
            }
            if (run >= 0)
                samples[p].push_back(*sample);
        }
    }
    for (size_t p = 0; p < programs.size(); ++p) {
        std::vector<double> ms;
        std::vector<long> kb;
        for (const Sample &s : samples[p]) {
            ms.push_back(s.launchMs);
            kb.push_back(s.peakKb);
        }
        std::printf("%s %.1f %.1f %.1f %ld\n", programs[p], Median(ms),
                    *std::min_element(ms.begin(), ms.end()),
                    *std::max_element(ms.begin(), ms.end()), Median(kb));
    }
    xcb_disconnect(x);
    return 0;
}
