// Runs where pwset really runs: a directory someone else owns, closed
// standard descriptors, other network namespaces, full and volatile file
// systems, outputs nobody reads, no memory, failures half-way through.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

std::string probe()
{
    return PROBE_SHIM;
}

// The one new line of bob, with a hash of pw, after "a:1".
void expect_bob(const std::string& bytes, const std::string& pw)
{
    ASSERT_EQ(bytes.size(), 5u + 4 + 13 + 2) << bytes;
    EXPECT_EQ(bytes.substr(0, 9), "a:1\r\nbob:");
    EXPECT_TRUE(hash_matches(pw, bytes.substr(9, 13))) << bytes;
    EXPECT_EQ(bytes.substr(22), "\r\n");
}

TEST(Harsh, ANonRegularPasswordFileIsRefusedBeforeAnythingIsReadOrWritten)
{
    scratch s;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    mkdir(s.path("dir").c_str(), 0700);
    // A socket file: looked at, never opened.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", s.path("sock").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string kernels =
        "a file of the kernel's (/proc, /sys and the like), not a password file";
    const struct {
        std::string path;
        std::string is; // the reason
    } cases[] = {
        {"dir", "a directory, not a password file"},
        // No writer: an open that blocks would hang the run here.
        {"fifo", "a FIFO, not a password file"},
        {"/dev/null", "a device, not a password file"},
        {"/dev/zero", "a device, not a password file"}, // one endless line
        {"/proc/sys/kernel/hostname", kernels},
        {"/proc/self/comm", kernels},
        {"/sys/devices/system/cpu/online", kernels},
        {"sock", "a socket, not a password file"},
    };
    for (const auto& c : cases) {
        result r = pwset({c.path, "bob", "pw"}, {.cwd = s.dir()});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "Could not read passwd file " + c.path + ".\n");
        EXPECT_EQ(r.err, "pwset: " + c.is + "\n") << c.path;
        EXPECT_EQ(s.names(), (std::vector<std::string>{"dir", "fifo", "sock"})) << c.path;
    }
    close(sock);
}

TEST(Harsh, ASymlinkToARegularFileStillWorks)
{
    scratch s;
    spit(s.path("real"), "a:1\n");
    ASSERT_EQ(symlink("real", s.path("pw").c_str()), 0);
    result r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_bob(slurp(s.path("real")), "pw");
}

// The password file swapped, as the owner of its directory can do, for a
// link to another file, a regular file or a FIFO with a reader waiting:
// between the run's read and its write, or between its walk and its open.
struct swapped {
    scratch s;
    result r;
    pid_t reader = -1;
    swapped(const std::string& kind, bool no_proc, bool at_open)
    {
        spit(s.path("pw"), "a:1\n");
        spit(s.path("victim"), "root:keep me\n");
        // Keeps the original inode reachable after the swap.
        if (link(s.path("pw").c_str(), s.path("orig").c_str()) != 0)
            ADD_FAILURE() << "cannot set up the swap";
        if (kind == "link" && symlink("victim", s.path("evil").c_str()) != 0)
            ADD_FAILURE() << "cannot make the link";
        if (kind == "file")
            spit(s.path("evil"), "root:keep me\n");
        if (kind == "fifo") {
            if (mkfifo(s.path("evil").c_str(), 0666) != 0)
                ADD_FAILURE() << "cannot make the FIFO";
            reader = fifo_reader(s.path("evil"));
        }
        std::vector<std::string> env{"LD_PRELOAD=" + probe(),
                                     "PROBE_SWAP=" + s.path("evil") + ":" + s.path("pw")};
        if (no_proc)
            env.push_back("PROBE_NO_PROC=1");
        if (at_open)
            env.push_back("PROBE_SWAP_OPEN=pw");
        r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .env = env});
    }
};

TEST(Harsh, TheCopyBackWritesTheFileThatWasReadWhateverThePathNamesNow)
{
    // Opened for writing at the walk, with /proc or without: a swap after
    // it changes nothing, and no FIFO renamed there is ever opened.
    NEEDS_PRELOAD();
    for (const char* kind : {"link", "file", "fifo"}) {
        for (bool no_proc : {false, true}) {
            std::string what = std::string(kind) + (no_proc ? " without /proc" : " with /proc");
            swapped w(kind, no_proc, false);
            EXPECT_EQ(w.r.status, 0) << what << ": " << w.r.out;
            EXPECT_EQ(w.r.out, "Adding user bob\n") << what;
            EXPECT_EQ(slurp(w.s.path("victim")), "root:keep me\n") << what;
            expect_bob(slurp(w.s.path("orig")), "pw");
            if (std::string(kind) == "file") {
                EXPECT_EQ(slurp(w.s.path("pw")), "root:keep me\n") << what;
            }
            if (w.reader > 0) {
                EXPECT_TRUE(fifo_released(w.reader, w.s.path("pw")))
                    << what << ": the FIFO was opened";
            }
        }
    }
}

TEST(Harsh, WithoutProcAFileSwappedBeforeItsOpenIsNeitherOpenedNorWritten)
{
    // The name checked as a path, then opened: whatever was renamed onto
    // it in between is found another inode (on the same device) before
    // anything is read or written through it.
    NEEDS_PRELOAD();
    for (const char* kind : {"link", "file", "fifo"}) {
        swapped w(kind, true, true);
        EXPECT_EQ(w.r.status, 1) << kind;
        EXPECT_EQ(w.r.out, "Could not open passwd file pw for reading.\n") << kind;
        EXPECT_EQ(w.r.err, "pwset: its name holds another file now\n") << kind;
        EXPECT_EQ(slurp(w.s.path("victim")), "root:keep me\n") << kind;
        EXPECT_EQ(slurp(w.s.path("orig")), "a:1\n") << kind;
        if (std::string(kind) == "file") {
            EXPECT_EQ(slurp(w.s.path("pw")), "root:keep me\n") << kind;
        }
        if (w.reader > 0) {
            EXPECT_TRUE(fifo_released(w.reader, w.s.path("pw")))
                << kind << ": the FIFO's reader woke";
        }
    }
}

TEST(Harsh, WithoutProcAnUnswappedFileIsWrittenByName)
{
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "a:1\n");
    result r = pwset({"pw", "bob", "pw"},
                     {.cwd = s.dir(), .env = {"LD_PRELOAD=" + probe(), "PROBE_NO_PROC=1"}});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_bob(slurp(s.path("pw")), "pw");
}

TEST(Harsh, ClosedStandardDescriptorsNeverReceiveTheRunsFiles)
{
    for (int closed = 0; closed < 8; ++closed) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        result r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .in_child = [closed] {
                                                   for (int fd = 0; fd <= 2; ++fd)
                                                       if (closed & (1 << fd))
                                                           close(fd);
                                               }});
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, closed & 2 ? "" : "Adding user bob\n");
        expect_bob(slurp(s.path("pw")), "pw");
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    }
}

TEST(Harsh, OutputsNobodyReadsDoNotStopTheUpdate)
{
    // Standard output, or error (the warning of a long des password), on a
    // pipe whose reader is gone, or on a full device.
    for (int fd : {1, 2}) {
        for (bool pipe_gone : {true, false}) {
            scratch s;
            spit(s.path("pw"), "a:1\n");
            const std::string pw = "longer-than-eight";
            std::vector<std::string> args{"pw", "bob", pw};
            if (fd == 2)
                args.insert(args.begin(), {"-m", "des"});
            result r = pwset(args, {.cwd = s.dir(), .in_child = [=] {
                                        int p[2];
                                        if (pipe_gone && pipe(p) == 0) {
                                            close(p[0]);
                                            dup2(p[1], fd);
                                        } else {
                                            dup2(open("/dev/full", O_WRONLY), fd);
                                        }
                                    }});
            SCOPED_TRACE(std::to_string(fd) + (pipe_gone ? " closed pipe" : " /dev/full"));
            EXPECT_EQ(r.status, 0);
            expect_bob(slurp(s.path("pw")), pw);
        }
    }
}

TEST(Harsh, RunsInOtherNetworkNamespacesLoseNoUpdate)
{
    // Each run in a network namespace of its own has a named lock of its
    // own; the lock on the file keeps them apart all the same.
    scratch s;
    spit(s.path("pw"), "a:1\n");
    int rounds = 10;
    for (int i = 0; i < rounds; ++i) {
        std::vector<pid_t> pids;
        for (const char* u : {"x", "y"})
            pids.push_back(spawn({pwset_path(), "pw", u + std::to_string(i), "pw"},
                                 {.cwd = s.dir(), .in_child = [] {
                                      if (!own_network())
                                          _exit(125);
                                  }}));
        for (pid_t p : pids)
            ASSERT_EQ(reap(p), 0) << "round " << i;
    }
    std::string bytes = slurp(s.path("pw"));
    for (int i = 0; i < rounds; ++i)
        for (const char* u : {"x", "y"})
            EXPECT_NE(bytes.find("\r\n" + (u + std::to_string(i)) + ":"), std::string::npos)
                << u << i << " lost";
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1 + 2 * rounds);
}

TEST(Harsh, AFileLockHeldElsewhereIsTakenAsSoonAsItIsLetGo)
{
    // Not a measure of speed: waiting out a pause of the schedule would take
    // 3000 ms at least. Let go by its holder, and by a holder killed.
    for (bool killed : {false, true}) {
        scratch s;
        spit(s.path("pw"), "a:1\n");
        filelock busy(s.path("pw"));
        ASSERT_TRUE(busy.held());
        pid_t other = -1;
        if (killed) {
            // The lock held by another process instead, which is killed.
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            other = fork();
            if (other == 0) {
                int fd = open(s.path("pw").c_str(), O_RDONLY);
                busy.release();
                (void)!flock(fd, LOCK_EX);
                (void)!write(ready[1], "x", 1);
                pause();
                _exit(0);
            }
            busy.release();
            char c;
            ASSERT_EQ(read(ready[0], &c, 1), 1);
            close(ready[0]);
            close(ready[1]);
        }
        long long t0 = now_ms();
        result r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .started = [&](pid_t pid) {
                                                   EXPECT_TRUE(blocked_in(pid, {SYS_flock}))
                                                       << "it did not wait for the file lock";
                                                   if (killed)
                                                       kill(other, SIGKILL);
                                                   else
                                                       busy.release();
                                               }});
        long long took = now_ms() - t0;
        if (killed)
            reap(other);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_LT(took, 2500) << "it waited out a pause with the lock free";
        expect_bob(slurp(s.path("pw")), "pw");
    }
}

// Mounts a small tmpfs at dir in a mount namespace of this process's own.
bool small_tmpfs(const std::string& dir, const char* size)
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
}

// The filler takes whatever room is left.
void fill_up(const std::string& path)
{
    std::ofstream filler(path, std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
        filler.flush();
}

TEST(Harsh, AFullFileSystemDoesNotTearThePasswordFile)
{
    // LF line ends: the rewrite adds a CR to every line, so the file needs
    // more room than it has, on a file system with none to spare.
    scratch s;
    mkdir(s.path("full").c_str(), 0700);
    if (!small_tmpfs(s.path("full"), "size=128k"))
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    std::string before;
    for (int i = 0; i < 2000; ++i)
        before.append("u").append(std::to_string(i)).append(":h\n");
    std::string pw = s.path("full/pw");
    spit(pw, before);
    fill_up(s.path("full/filler"));
    result r = pwset({pw, "u1000", "pw"}, {.cwd = s.dir()});
    std::string after = slurp(pw);
    umount2(s.path("full").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(after == before) << "the password file was torn";
    std::smatch m;
    std::regex kept("Changing password for user u1000\nCould not write passwd file " + pw +
                    "; its new content is kept in \\./([0-9]{8}\\.tmp)\\.\n");
    ASSERT_TRUE(std::regex_match(r.out, m, kept)) << r.out;
    EXPECT_EQ(s.names(), (std::vector<std::string>{std::string(m[1]), "full"}));
    std::string fresh = slurp(s.path(m[1]));
    EXPECT_EQ(fresh.size(), before.size() + 2000 + 12);
    EXPECT_EQ(fresh.substr(0, 5), "u0:h\r");
}

TEST(Harsh, ASparsePasswordFileIsRefusedBeforeAnythingIsReadOrWritten)
{
    // A hole costs its owner nothing (truncate -s 1T): a run must not read
    // its zeros into a temp file, nor reserve them, holding the lock.
    struct {
        const char* name;
        std::string head; // written, then the hole, then tail
        off_t hole;
        std::string tail;
    } cases[] = {
        {"a hole in the middle", "a:1\nbob:OLD\n", 96 * 1024, "z:1\n"},
        {"nothing but a hole", "", 512L * 1024 * 1024, ""},
        {"a hole at the end", "a:1\nbob:OLD\n", 1024 * 1024, ""},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"pw", "bob", "pw"},
                                                     {"-D", "pw", "bob"},
                                                     {"-v", "pw", "bob"}}) {
            std::string what = std::string(c.name) + ", " + args[0];
            scratch s;
            int fd = open(s.path("pw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_EQ(write(fd, c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.head.size()) + c.hole), 0);
            ASSERT_EQ(pwrite(fd, c.tail.data(), c.tail.size(),
                             static_cast<off_t>(c.head.size()) + c.hole),
                      static_cast<ssize_t>(c.tail.size()));
            close(fd);
            struct stat before {};
            ASSERT_EQ(stat(s.path("pw").c_str(), &before), 0);
            result r = pwset(args, {.cwd = s.dir(), .input = "x\n"});
            const std::string why =
                "a sparse file (a hole before its end); a password file has none";
            EXPECT_EQ(r.status, 1) << what;
            if (args[0] == "pw") {
                EXPECT_EQ(r.out, "Could not read passwd file pw.\n") << what;
                EXPECT_EQ(r.err, "pwset: " + why + "\n") << what;
            } else {
                EXPECT_EQ(r.out, "") << what;
                EXPECT_EQ(r.err, as_error("Could not read passwd file pw.\n", why)) << what;
            }
            struct stat after {};
            ASSERT_EQ(stat(s.path("pw").c_str(), &after), 0);
            EXPECT_EQ(after.st_size, before.st_size) << what;
            EXPECT_EQ(after.st_blocks, before.st_blocks) << what << ": its holes were filled";
            EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << what << ": a temp file left";
        }
    }
}

// A site's file made sparse by the site (truncate -s 256M) at a moment of
// its choosing: root's run reads no more than its real blocks, writes none
// of its zeros anywhere, and refuses it as a sparse file.
TEST(Harsh, AFileMadeSparseWhileTheRunWaitsOrReadsIsRefusedHavingReadOnlyItsData)
{
    NEEDS_PRELOAD(); // the pause inside the read
    const uid_t site = geteuid() == 0 ? 1234 : geteuid();
    constexpr off_t grown = 256L * 1024 * 1024;
    std::string entries;
    for (int i = 0; i < 40000; ++i) // about 600 KB: the read goes on after the temp's first write
        entries += "u" + std::to_string(i) + ":HASHHASHHASHH\n";
    entries.replace(0, entries.find('\n'), "u0:" + std::string(crypt("x", "ab"))); // holds x
    enum when { waiting_for_the_lock, while_it_is_read, before_the_password, while_a_form_reads };
    struct {
        const char* what;
        when at;
        std::vector<std::string> args;
    } cases[] = {
        {"while the run waits for the file's lock", waiting_for_the_lock, {"pw", "bob", "x"}},
        {"while -D waits for the file's lock", waiting_for_the_lock, {"-D", "pw", "u7"}},
        {"while the rewrite reads it", while_it_is_read, {"pw", "bob", "x"}},
        {"while -v waits for the password", before_the_password, {"-v", "pw", "bob"}},
        // Past their first bufferful: the rest is read only up to the hole.
        {"while -l reads it", while_a_form_reads, {"-l", "pw"}},
        {"while --ensure's check reads it", while_a_form_reads, {"--ensure", "pw", "u0"}},
        {"while --check reads it", while_a_form_reads, {"--check", "pw", "u0"}},
    };
    for (const auto& c : cases) {
        scratch s;
        chmod(s.dir().c_str(), 0755);
        spit(s.path("pw"), entries);
        ASSERT_EQ(chown(s.path("pw").c_str(), site, site), 0);
        struct stat before {};
        ASSERT_EQ(stat(s.path("pw").c_str(), &before), 0);
        // The site, holding a shared lock on its file until told to make it
        // sparse, then letting go.
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t owner = fork();
        if (owner == 0) {
            if (geteuid() != site && (setgid(site) != 0 || setuid(site) != 0))
                _exit(2);
            int fd = open(s.path("pw").c_str(), O_RDONLY);
            bool lock = c.at == waiting_for_the_lock;
            char b = 0;
            if (fd < 0 || (lock && flock(fd, LOCK_SH) != 0) || write(ready[1], "r", 1) != 1 ||
                read(go[0], &b, 1) != 1 || truncate(s.path("pw").c_str(), grown) != 0)
                _exit(3);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1) << c.what;
        close(ready[0]);
        std::string mark = s.dir() + ".mark";
        std::string gone = s.dir() + ".go";
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        // Every write logged: one that waited is refused before the temp
        // file gets a byte. And none may write more than the file's data.
        std::string log = s.dir() + ".log";
        std::vector<std::string> env{"LD_PRELOAD=" + probe(), "PROBE_LOG=" + log};
        if (c.at == while_it_is_read)
            env.insert(env.end(), {"PROBE_PAUSE=.tmp", "PROBE_MARK=" + mark, "PROBE_GO=" + gone});
        if (c.at == while_a_form_reads)
            env.insert(env.end(),
                       {"PROBE_PAUSE_READ=pw", "PROBE_MARK=" + mark, "PROBE_GO=" + gone});
        // Once the run is where the case has it: the file made sparse and let
        // go, and -v given its password.
        auto make_sparse = [&](pid_t run) {
            close(input[0]);
            if (c.at == while_a_form_reads) {
                EXPECT_EQ(write(input[1], "x\n", 2), 2); // the password comes before the file
            }
            if (c.at == waiting_for_the_lock) {
                EXPECT_TRUE(blocked_in(run, {SYS_flock})) << c.what;
            } else if (c.at == while_it_is_read || c.at == while_a_form_reads) {
                EXPECT_TRUE(appeared(mark)) << c.what;
            } else {
                EXPECT_TRUE(blocked_in(run, {SYS_read})) << c.what;
            }
            EXPECT_EQ(write(go[1], "g", 1), 1);
            close(go[1]);
            int st = 0;
            waitpid(owner, &st, 0);
            EXPECT_EQ(st, 0) << c.what;
            spit(gone, "");
            // Only -v reads it (and the others may be gone).
            if (c.at == before_the_password) {
                EXPECT_EQ(write(input[1], "x\n", 2), 2);
            }
            close(input[1]);
        };
        // -l's listing goes to a file, so that it never waits for the test
        // to read it; its standard error too, as a terminal shows both.
        const bool lists = c.args[0] == "-l";
        const std::string listing = s.dir() + ".out";
        auto bounded = [&] {
            dup2(input[0], 0);
            if (lists) {
                int fd = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, 1);
                dup2(fd, 2);
            }
            rlimit l{16 << 20, 16 << 20};
            setrlimit(RLIMIT_FSIZE, &l);
        };
        result r = pwset(c.args,
                         {.cwd = s.dir(), .env = env, .in_child = bounded, .started = make_sparse});
        std::remove(mark.c_str());
        std::remove(gone.c_str());
        std::string written = std::filesystem::exists(log) ? slurp(log) : "";
        std::remove(log.c_str());
        if (c.at == waiting_for_the_lock) {
            EXPECT_EQ(written.find("write "), std::string::npos) << c.what << ": " << written;
        }
        const std::string why = "a sparse file (a hole before its end); a password file has none";
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.out << r.err;
        if (c.args[0] == "pw") {
            EXPECT_EQ(r.out, "Could not read passwd file pw.\n") << c.what;
            EXPECT_EQ(r.err, "pwset: " + why + "\n") << c.what;
        } else {
            // -l lists the entries before the hole, then says why it stops.
            std::string out = lists ? slurp(listing) : r.out;
            std::string err = r.err;
            if (lists) {
                std::size_t at = std::min(out.rfind("pwset: "), out.size());
                err = out.substr(at);
                out.erase(at);
            }
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), lists ? 40000 : 0) << c.what;
            std::remove(listing.c_str());
            EXPECT_EQ(err, as_error("Could not read passwd file pw.\n", why)) << c.what;
        }
        struct stat after {};
        ASSERT_EQ(stat(s.path("pw").c_str(), &after), 0);
        EXPECT_EQ(after.st_size, grown) << c.what;
        EXPECT_EQ(after.st_blocks, before.st_blocks) << c.what << ": its hole was filled";
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << c.what << ": a temp file left";
    }
}

TEST(Harsh, ACurrentDirectoryThatMayNotBeReadStillWorks)
{
    // Write and search only: the temp file can be made there, the directory
    // cannot be opened to be flushed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as another user than the directory's owner";
    scratch s;
    chmod(s.dir().c_str(), 0733);
    spit(s.path("pw"), "a:1\n");
    chmod(s.path("pw").c_str(), 0666);
    std::string log = s.dir() + ".log";
    std::vector<std::string> env;
#ifndef PWSET_SANITIZE
    env = {"LD_PRELOAD=" + probe(), "PROBE_LOG=" + log};
#endif
    result r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .env = env, .in_child = [] {
                                               if (setgid(65534) != 0 || setuid(65534) != 0)
                                                   _exit(122);
                                           }});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_bob(slurp(s.path("pw")), "pw");
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
#ifndef PWSET_SANITIZE
    // The temp file's name, and its removal, made durable all the same: the
    // whole file system is flushed instead of the directory.
    std::string all = slurp(log);
    std::remove(log.c_str());
    std::regex order("fsync (\\./[0-9]{8}\\.tmp)\nsyncfs \\1\n(.|\n)*unlink \\1\nsyncfs \\1\n$");
    EXPECT_TRUE(std::regex_search(all, order)) << all;
#endif
}

TEST(Harsh, TempFileOnAnotherFileSystemThanThePasswordFile)
{
    // The kernel's copy cannot cross file systems; the plain copy takes over.
    struct stat st {};
    if (stat("/dev/shm", &st) != 0)
        GTEST_SKIP() << "no /dev/shm";
    scratch disk;
    char shm[] = "/dev/shm/pwset-test-XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    std::string before;
    for (int i = 0; i < 20000; ++i)
        before += "user" + std::to_string(i) + ":HASHHASHHASHH\n";
    spit(disk.path("pw"), "a:1\n" + before);
    result r = pwset({disk.path("pw"), "bob", "pw"}, {.cwd = shm});
    std::string after = slurp(disk.path("pw"));
    rmdir(shm);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string crlf = std::regex_replace(before, std::regex("\n"), "\r\n");
    ASSERT_EQ(after.size(), 5 + crlf.size() + 4 + 13 + 2);
    EXPECT_EQ(after.substr(0, 5 + crlf.size()), "a:1\r\n" + crlf);
    EXPECT_TRUE(hash_matches("pw", after.substr(5 + crlf.size() + 4, 13)));
}

// The durable operations of a run, in order, as the probe logged them.
struct oplog {
    std::vector<std::string> ops;
    std::string temp; // the run's temp file, as the log names it

    long size() const { return static_cast<long>(ops.size()); }
    // Where op comes first and last; size() if it never does.
    long first(const std::string& op) const
    {
        return std::find(ops.begin(), ops.end(), op) - ops.begin();
    }
    long last(const std::string& op) const
    {
        auto at = std::find(ops.rbegin(), ops.rend(), op);
        return at == ops.rend() ? size() : ops.rend() - at - 1;
    }
    // All of them, for a failure's message.
    std::string all() const
    {
        std::string a;
        for (const auto& l : ops)
            a += l + "; ";
        return a;
    }
};

// Runs pwset with args in s under the probe, which must succeed.
oplog durable_log(const scratch& s, const std::vector<std::string>& args)
{
    std::string log = s.dir() + ".log";
    result r = pwset(args, {.cwd = s.dir(), .env = {"LD_PRELOAD=" + probe(), "PROBE_LOG=" + log}});
    EXPECT_EQ(r.status, 0) << r.out;
    oplog v;
    std::istringstream in(slurp(log));
    std::remove(log.c_str());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("write ./", 0) == 0 || line.rfind("fsync ./", 0) == 0)
            v.temp = line.substr(line.find(' ') + 1);
        v.ops.push_back(line);
    }
    return v;
}

TEST(Harsh, DurableOperationsComeInTheOrderThatSurvivesAPowerLoss)
{
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "a:1\nbob:old\n" + std::string(200000, 'z') + "\n");
    oplog v = durable_log(s, {"pw", "bob", "pw"});
    const std::string& temp = v.temp;
    ASSERT_FALSE(temp.empty());
    auto first = [&](const std::string& op) { return v.first(op); };
    auto last = [&](const std::string& op) { return v.last(op); };
    std::string all = v.all();
    long n = v.size();
    ASSERT_LT(first("write pw"), n) << all;
    // The temp file and its name on disk before the password file changes,
    // and the record of the update on disk before its first byte does.
    EXPECT_LT(last("write " + temp), first("fsync " + temp)) << all;
    // With the proof of what it holds on it.
    EXPECT_LT(last("write " + temp), first("setxattr " + temp)) << all;
    EXPECT_LT(first("setxattr " + temp), first("fsync " + temp)) << all;
    EXPECT_LT(first("fsync " + temp), first("fsync .")) << all;
    EXPECT_LT(first("fsync ."), first("setxattr pw")) << all;
    EXPECT_LT(first("setxattr pw"), first("fsync pw")) << all;
    EXPECT_LT(first("fsync pw"), first("reserve pw")) << all;
    EXPECT_LT(first("reserve pw"), first("write pw")) << all;
    // The password file complete on disk before its record and the temp
    // file go.
    EXPECT_LT(last("write pw"), first("cut pw")) << all;
    EXPECT_LT(first("cut pw"), last("fsync pw")) << all;
    EXPECT_LT(last("fsync pw"), first("removexattr pw")) << all;
    EXPECT_LT(first("removexattr pw"), first("unlink " + temp)) << all;
    // And the removal on disk too, before the run ends.
    EXPECT_LT(first("unlink " + temp), last("fsync .")) << all;
    EXPECT_EQ(last("fsync ."), n - 1) << all;
}

TEST(Harsh, ACreatedPasswordFileInAnotherDirectoryHasItsNameFlushed)
{
    NEEDS_PRELOAD();
    scratch s;
    mkdir(s.path("site").c_str(), 0755);
    oplog v = durable_log(s, {"-c", "site/pw", "bob", "pw"});
    auto last = [&](const std::string& op) { return v.last(op); };
    std::string all = v.all();
    long n = v.size();
    ASSERT_LT(last("fsync site/."), n) << "the new file's directory is never flushed: " << all;
    EXPECT_LT(last("fsync pw"), last("fsync site/.")) << all;
    EXPECT_LT(last("fsync site/."), last("removexattr pw")) << all;
}

TEST(Harsh, AnInterruptDuringTheCopyBackTakesEffectOnceItIsComplete)
{
    NEEDS_PRELOAD();
    scratch s;
    rewrite_fixture f = middle_entry(50000, "pw");
    spit(s.path("pw"), f.before);
    std::string mark = s.dir() + ".mark";
    std::string go = s.dir() + ".go";
    result r = pwset(
        {"pw", "bob", "pw"},
        {.cwd = s.dir(),
         .env = {"LD_PRELOAD=" + probe(), "PROBE_PAUSE=pw", "PROBE_MARK=" + mark, "PROBE_GO=" + go},
         .started = [&](pid_t pid) {
             EXPECT_TRUE(appeared(mark)) << "never reached the copy back";
             // Held back while the copy back runs: pending as it is sent.
             kill(pid, SIGINT);
             spit(go, "");
         }});
    std::remove(mark.c_str());
    std::remove(go.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Changing password for user bob\n");
    EXPECT_EQ(r.err, "Interrupted.\n");
    EXPECT_TRUE(is_new(slurp(s.path("pw")), f)) << "the copy back was cut short";
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

TEST(Harsh, AHashThatCryptFailsToMakeTouchesNothing)
{
    NEEDS_PRELOAD();
    struct {
        const char* mode;
        std::vector<std::string> args;
    } cases[] = {
        {"null", {"pw", "bob", "pw"}},
        {"star", {"pw", "bob", "pw"}},
        {"short", {"pw", "bob", "pw"}},
        {"null", {"-m", "sha512", "pw", "bob", "pw"}},
        {"star", {"-m", "des", "pw", "bob", "pw"}},
        {"short", {"-m", "bcrypt", "pw", "bob", "pw"}},
    };
    for (const auto& c : cases) {
        scratch s;
        spit(s.path("pw"), "a:1\nbob:old\n");
        result r =
            pwset(c.args, {.cwd = s.dir(),
                           .env = {"LD_PRELOAD=" + probe(), std::string("PROBE_CRYPT=") + c.mode}});
        SCOPED_TRACE(std::string(c.mode) + " " + c.args[1]);
        EXPECT_EQ(r.status, 1);
        bool classic_run = c.args[0] == "pw";
        EXPECT_EQ(r.out, classic_run ? "Could not hash password.\n" : "");
        // des is a fast hash, and said so first.
        std::string warned = c.args[1] == "des" ? "pwset: Warning: des is a fast hash: a stolen "
                                                  "file is easy to guess passwords from.\n"
                                                : "";
        EXPECT_EQ(r.err, classic_run ? "" : warned + "pwset: Could not hash password.\n");
        expect_untouched(s, "pw", "a:1\nbob:old\n");
    }
}

TEST(Harsh, NoPasswordIsGivenBackToTheAllocatorUnwiped)
{
    // Long passwords (they live on the heap), many of them on the batch's
    // threads, one read from standard input and one verified.
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "a:1\n");
    std::string log = s.dir() + ".log";
    const std::string mark = "Zq7-never-freed-unwiped";
    std::string batch;
    for (int i = 0; i < 600; ++i)
        batch += "u" + std::to_string(i) + ":" + mark + "-" + std::to_string(i) + "\n";
    // Looked for from its second character: a string cleared but not wiped
    // has only its first one overwritten.
    std::vector<std::string> env{"LD_PRELOAD=" + probe(), "PROBE_LOG=" + log,
                                 "PROBE_SECRET=" + mark.substr(1)};
    struct {
        std::vector<std::string> args;
        std::string input;
    } runs[] = {
        {{"-m", "des", "-b", "pw"}, batch},
        {{"-m", "sha512", "pw", "bob"}, mark + "-one\n"},
        {{"-v", "pw", "u7"}, mark + "-7\n"},
        {{"pw", "carol", mark + "-argument"}, ""},
    };
    for (const auto& r : runs) {
        result got = pwset(r.args, {.cwd = s.dir(), .input = r.input, .env = env});
        EXPECT_EQ(got.status, 0) << r.args[0] << ": " << got.err;
    }
    std::string freed = slurp(log);
    std::remove(log.c_str());
    EXPECT_EQ(freed.find("freed"), std::string::npos) << freed;
}

TEST(Harsh, RunningOutOfMemoryFailsCleanly)
{
    NEEDS_PRELOAD();
    scratch s;
    spit(s.path("pw"), "a:1\nbob:x\n");
    result r = pwset({"pw", "bob", "pw"},
                     {.cwd = s.dir(), .env = {"LD_PRELOAD=" + probe(), "PROBE_NOMEM=pw"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Out of memory.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    EXPECT_EQ(slurp(s.path("pw")), "a:1\nbob:x\n");
}

TEST(Harsh, RunningOutOfMemoryIsSaidInTheVoiceOfTheForm)
{
    // The classic run says it on standard output, as it always has; the
    // forms with options as any refusal of theirs, on standard error.
    NEEDS_PRELOAD();
    struct {
        std::vector<std::string> args;
        std::string input;
        bool classic;
    } runs[] = {
        {{"pw", "bob", "pw"}, "", true},
        {{"pw", "bob"}, "secret\n", false},
        {{"-m", "sha256", "-b", "pw"}, "bob:one\ncarol:two\n", false},
        {{"-D", "pw", "bob"}, "", false},
    };
    for (const auto& run : runs) {
        scratch s;
        spit(s.path("pw"), "a:1\nbob:x\n");
        result r = pwset(run.args, {.cwd = s.dir(),
                                    .input = run.input,
                                    .env = {"LD_PRELOAD=" + probe(), "PROBE_NOMEM=pw"}});
        EXPECT_EQ(r.status, 1) << run.args[0];
        EXPECT_EQ(r.out, run.classic ? "Out of memory.\n" : "") << run.args[0];
        EXPECT_EQ(r.err, run.classic ? "" : as_error("Out of memory.\n")) << run.args[0];
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << run.args[0];
        EXPECT_EQ(slurp(s.path("pw")), "a:1\nbob:x\n") << run.args[0];
    }
}

TEST(Harsh, TooFewDescriptorsAreSaidAsSuchNeverAsAFileReplaced)
{
    // With 10 to 13 descriptors the file opens, but the walk that checks
    // that it is still there cannot be made: the run says why, and never
    // takes it for a file replaced meanwhile. Nor, through a site's link
    // that is judged only once the walk has reached what it leads to, for
    // that link refused.
    for (rlim_t n = 10; n <= 13; ++n) {
        for (bool classic : {true, false}) {
            for (bool linked : {false, true}) {
                if (linked && geteuid() != 0)
                    continue; // no site to be
                std::string what =
                    std::to_string(n) +
                    (classic ? " descriptors, the classic run" : " descriptors, -D") +
                    (linked ? ", through a site's link" : "");
                scratch s;
                spit(s.path("pw"), "a:1\nbob:x\n");
                std::string path = "pw";
                if (linked) {
                    path = "link";
                    // To its absolute path: the walk starts again from "/" there.
                    ASSERT_EQ(symlink(s.path("pw").c_str(), s.path(path).c_str()), 0);
                    ASSERT_EQ(lchown(s.path(path).c_str(), 1234, 1234), 0);
                    ASSERT_EQ(chown(s.path("pw").c_str(), 1234, 1234), 0);
                }
                std::vector<std::string> args = classic
                                                    ? std::vector<std::string>{path, "bob", "y"}
                                                    : std::vector<std::string>{"-D", path, "bob"};
                result r = pwset(args, {.cwd = s.dir(), .in_child = [n] {
                                            rlimit l{n, n};
                                            setrlimit(RLIMIT_NOFILE, &l);
                                        }});
                const std::string headline =
                    "Could not open passwd file " + path + " for reading.\n";
                const std::string why = strerror(EMFILE);
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.out, classic ? headline : "") << what;
                EXPECT_EQ(r.err, classic ? "pwset: " + why + "\n" : as_error(headline, why))
                    << what;
                EXPECT_EQ(slurp(s.path("pw")), "a:1\nbob:x\n") << what;
                const std::vector<std::string> names = linked
                                                           ? std::vector<std::string>{"link", "pw"}
                                                           : std::vector<std::string>{"pw"};
                EXPECT_EQ(s.names(), names) << what;
            }
        }
    }
}

TEST(Harsh, ALineOfAnyLengthNeedsNoMoreMemoryThanAPieceOfIt)
{
#ifdef PWSET_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime needs more address space than the limit leaves";
#endif
    // 100 MB lines, one of them bob's, under a limit of 64 MB in all.
    scratch s;
    const std::string longline(100 << 20, 'L');
    spit(s.path("pw"), "a:1\n" + longline + "\nbob:" + longline + "\nz:1");
    result r = pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .in_child = [] {
                                               rlimit l{64 << 20, 64 << 20};
                                               setrlimit(RLIMIT_AS, &l);
                                           }});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    std::string after = slurp(s.path("pw"));
    std::size_t head = 5 + longline.size() + 2;
    ASSERT_EQ(after.size(), head + 4 + 13 + 2 + 5);
    EXPECT_TRUE(after.compare(0, head, "a:1\r\n" + longline + "\r\n") == 0);
    EXPECT_EQ(after.substr(head, 4), "bob:");
    EXPECT_TRUE(hash_matches("pw", after.substr(head + 4, 13)));
    EXPECT_EQ(after.substr(head + 17), "\r\nz:1\r\n");
}

TEST(Harsh, AHugeLineCostsTheReadingFormsNoMoreMemoryThanANameAndAHash)
{
#ifdef PWSET_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime needs more address space than the limit leaves";
#endif
    // A site's one 200 MB line, a key without a hash, or bob's hash field;
    // -v, --ensure and -l under a limit of 64 MB in all.
    scratch s;
    const std::string huge(200 << 20, 'L');
    const std::string a = "a:" + std::string(crypt("pa", "ab")) + "\n";
    const std::string bob = "bob:" + std::string(crypt("pw", "ab")) + "\n";
    const std::string key_file = a + huge + "\n" + bob;
    const std::string hash_file = a + "bob:" + huge + "\n";
    const std::string des =
        "\tdes\t\tonly 8 bytes count, 7 bits of each; a fast hash: easy to guess offline\n";
    const std::string long_key =
        std::string(32, 'L') + "...\tunknown\t\tline 2: too long to be an entry\n";
    const std::string long_hash = "bob\tunknown\t\tline 2: too long to be an entry\n";
    // A key of 256 bytes is no user name: listed as too long, its first 32
    // bytes escaped, though all of it is held.
    const std::string name_file = a + "\x1b[2J" + std::string(252, 'N') + bob.substr(3);
    const std::string long_name =
        "\\x1B[2J" + std::string(28, 'N') + "...\tunknown\t\tline 2: too long to be an entry\n";
    // At the bounds: a name of 255 bytes with a hash field of 1024 is an
    // entry; a hash field of 1025 is not, whatever the length of its name.
    const std::string name255(255, 'K');
    const std::string bounds_file = a + name255 + ":{PLAIN}" + std::string(1017, 'y') + "\n" +
                                    "bob:{PLAIN}" + std::string(1018, 'x') + "\n" + name255 +
                                    ":{PLAIN}" + std::string(1018, 'x') + "\n";
    const std::string bounds_list = "a" + des + name255 + "\tplain\t\tstored in the clear\n" +
                                    "bob\tunknown\t\tline 3: too long to be an entry\n" + name255 +
                                    "\tunknown\t\tline 4: too long to be an entry\n";
    struct {
        const char* what;
        const std::string& file;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"a long key, -v",
         key_file,
         {"-v", "pw", "bob"},
         0,
         "Password for user bob correct.\n",
         ""},
        {"a long key, --ensure",
         key_file,
         {"--ensure", "-m", "des", "pw", "bob"},
         0,
         "Password for user bob is already set.\n",
         "pwset: Warning: des is a fast hash: a stolen file is easy to guess passwords from.\n"},
        {"a long key, -l", key_file, {"-l", "pw"}, 0, "a" + des + long_key + "bob" + des, ""},
        {"a long hash, -v",
         hash_file,
         {"-v", "pw", "bob"},
         5,
         "",
         "pwset: The hash of user bob is of a kind this system cannot check.\n"},
        {"a long hash, --ensure",
         hash_file,
         {"--ensure", "pw", "bob"},
         0,
         "Changing password for user bob\n",
         ""},
        {"a long hash, -l", hash_file, {"-l", "pw"}, 0, "a" + des + long_hash, ""},
        {"a key too long for a name, -l", name_file, {"-l", "pw"}, 0, "a" + des + long_name, ""},
        {"a name and a hash field at their longest, and one byte more, -l",
         bounds_file,
         {"-l", "pw"},
         0,
         bounds_list,
         ""},
        {"a hash field one byte too long, -v",
         bounds_file,
         {"-v", "pw", "bob"},
         5,
         "",
         "pwset: The hash of user bob is of a kind this system cannot check.\n"},
    };
    const std::string* written = nullptr;
    for (const auto& c : cases) {
        if (written != &c.file) {
            spit(s.path("pw"), c.file);
            written = &c.file;
        }
        result r = pwset(c.args, {.cwd = s.dir(), .input = "pw\n", .in_child = [] {
                                      rlimit l{64 << 20, 64 << 20};
                                      setrlimit(RLIMIT_AS, &l);
                                  }});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(s.names(), std::vector<std::string>{"pw"}) << c.what;
        if (c.out.rfind("Changing", 0) == 0) {
            std::vector<std::string> lines = crlf_lines(slurp(s.path("pw")));
            ASSERT_EQ(lines.size(), 2u) << c.what;
            EXPECT_TRUE(verifies("pw", lines[1].substr(4))) << c.what;
            written = nullptr;
        } else {
            EXPECT_EQ(std::filesystem::file_size(s.path("pw")), c.file.size()) << c.what;
        }
    }
}

TEST(Harsh, NoCoreFileCanHoldThePassword)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    filelock busy(s.path("pw"));
    ASSERT_TRUE(busy.held());
    std::string limits;
    result r =
        pwset({"pw", "bob", "pw"}, {.cwd = s.dir(), .started = [&](pid_t pid) {
                                        EXPECT_NE(await_other(s), "");
                                        limits = slurp("/proc/" + std::to_string(pid) + "/limits");
                                        kill(pid, SIGQUIT);
                                    }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Interrupted.\n");
    EXPECT_TRUE(std::regex_search(limits, std::regex("Max core file size +0 +0 "))) << limits;
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
}

} // namespace
