// Shared by the tests that run build/ondel in an X server of their own: child
// processes, Xvfb and openbox, reading the server, and XTEST input.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ondel::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kScreenW = 1280, kScreenH = 1024;

// A child process that dies with the test, however the test ends.
class Child {
public:
    // Runs argv with the environment changed by `env` ("NAME=value" sets,
    // "NAME" removes); stdout and stderr go to a file, or to /dev/null.
    Child(std::vector<std::string> argv, const std::vector<std::string>& env, int keepFd = -1) {
        char errTemplate[] = "/tmp/ondel-e2e-XXXXXX";
        const int errFd = mkstemp(errTemplate);
        if (errFd < 0) throw std::runtime_error("mkstemp failed");
        errPath_ = errTemplate;
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool changed = false;
            for (const std::string& x : env) changed |= x.substr(0, x.find('=')) == name;
            if (!changed) envStrings.push_back(entry);
        }
        for (const std::string& x : env)
            if (x.find('=') != std::string::npos) envStrings.push_back(x);
        std::vector<char*> args, envp;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(errFd, 1);
            dup2(errFd, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keepFd) close(fd);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(errFd);
    }
    ~Child() {
        // Asked first, so Xvfb removes its socket and lock file.
        if (!Poll()) kill(pid_, SIGTERM);
        if (!WaitExit(2s) && !Poll()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(errPath_.c_str());
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running() { return !Poll(); }
    // The exit status once the child has exited within `limit`.
    std::optional<int> WaitExit(Clock::duration limit) {
        for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms))
            if (Poll()) break;
        return status_ && WIFEXITED(*status_) ? std::optional<int>(WEXITSTATUS(*status_)) : std::nullopt;
    }
    std::string Output() const {
        std::ifstream in(errPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    bool Poll() {
        if (status_) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string errPath_;
};

template <typename F>
bool WaitFor(F ready, Clock::duration limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
        if (ready()) return true;
    return ready();
}

// One property of a window as a list of items (32-bit items come as longs).
inline std::vector<unsigned long> Property(Display* d, Window w, const char* name, Atom type) {
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actualType,
                           &format, &count, &after, &data) == Success && data != nullptr) {
        if (format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            items.assign(longs, longs + count);
        }
        XFree(data);
    }
    return items;
}

// Starts an X server of its own, kScreenW x kScreenH at 24 bits; `display`
// gets its name once it accepts clients.
inline std::unique_ptr<Child> StartXvfb(std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    auto xvfb = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, fds[1]);
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char ch;
    while (poll(&pfd, 1, 10000) == 1 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    display = number.empty() ? "" : ":" + number;
    return xvfb;
}

// The test's own X requests: a window may vanish between two of them (a
// window manager's frames come and go), so BadWindow and BadDrawable pass;
// any other error fails the test instead of ending the process.
inline int OnTestXError(Display*, XErrorEvent* error) {
    if (error->error_code != BadWindow && error->error_code != BadDrawable)
        ADD_FAILURE() << "X error " << static_cast<int>(error->error_code) << " in request "
                      << static_cast<int>(error->request_code);
    return 0;
}

// The top-level window of process `pid` once it is mapped, else 0: among
// the children of `parent`, down to `depth` levels, as a window manager puts
// each top-level window into a frame of its own.
inline Window ShownWindowOf(Display* d, pid_t pid, Window parent, int depth = 2) {
    Window root, up, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        const auto owner = Property(d, children[i], "_NET_WM_PID", XA_CARDINAL);
        XWindowAttributes a;
        if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid &&
            XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
            found = children[i];
        else if (depth > 1)
            found = ShownWindowOf(d, pid, children[i], depth - 1);
    }
    if (children) XFree(children);
    return found;
}

// Whether a window manager has put the window into its frame.
inline bool Managed(Display* d, Window w) { return Property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4; }

// Openbox on `display`, once it manages new windows (in place of one a test
// before may have left behind). Openbox names itself on the root window
// before it serves its first events, and a window mapped in between is
// never managed: so it counts as up once a window of the test's own, mapped
// after that, has been put into a frame.
inline std::unique_ptr<Child> StartOpenbox(Display* d, const std::string& display) {
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(d, False);
    auto wm = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable", "--replace"},
                                      std::vector<std::string>{"DISPLAY=" + display});
    const auto serving = [&] {
        if (Property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) return false;
        const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
        XMapWindow(d, probe);
        XSync(d, False);
        const bool managed = WaitFor([&] { return Managed(d, probe); }, 100ms);
        XDestroyWindow(d, probe);
        XSync(d, False);
        return managed;
    };
    EXPECT_TRUE(WaitFor(serving, 10s)) << "openbox did not start: " << wm->Output();
    return wm;
}

// The resident memory of a process in KiB.
inline long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The window's caption changes, one a frame, seen on a connection of its own.
class CaptionWatch {
public:
    CaptionWatch(const std::string& display, Window w) : d_(XOpenDisplay(display.c_str())) {
        if (d_ == nullptr) return;
        XSelectInput(d_, w, PropertyChangeMask);
        XSync(d_, False);
    }
    ~CaptionWatch() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    CaptionWatch(const CaptionWatch&) = delete;
    CaptionWatch& operator=(const CaptionWatch&) = delete;

    bool Watching() const { return d_ != nullptr; }
    // The server's times of the changes since the last call.
    std::vector<Time> Changes() {
        std::vector<Time> times;
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == PropertyNotify && e.xproperty.atom == XA_WM_NAME) times.push_back(e.xproperty.time);
        }
        return times;
    }

private:
    Display* d_;
};

// Floods run on threads of their own beside the window's, each on a
// connection of its own; the records Xlib and its extensions keep for every
// connection (closing one updates them) are locked only once XInitThreads
// has been called, before any other Xlib call: here, as the program starts.
inline const bool kXlibThreads = XInitThreads() != 0;

// Moves the pointer through XTEST as fast as the server takes the motions,
// on a connection of its own, until `end`: the n-th motion to at(n), a point
// of the screen. Returns the motions sent.
template <typename At>
long FloodMotion(const std::string& display, Clock::time_point end, At at) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return 0;
    long n = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 5000; ++i, ++n) {
            const auto [x, y] = at(n);
            XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        }
        XSync(d, False);
    }
    XCloseDisplay(d);
    return n;
}

}  // namespace ondel::testing
