// A run as root in directories that other users own: only the file its
// administrator meant is ever opened, and a first argument that is one of
// pwset's options always means that option.
#include "harness.h"
#include "platform/safepath.h"

#include <algorithm>
#include <crypt.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

constexpr uid_t site = 1234;  // owns site/
constexpr uid_t other = 1235; // owns other/

#define NEEDS_ROOT()                                                                               \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root, to make files of other users";                            \
    } while (0)

// Root's secret, another site's password file, a site's own, and the
// places a site user can plant things in.
struct hosting {
    scratch s;
    std::string root_secret = "root:$6$ROOTONLY\n";
    std::string other_pw = "carol:OTHERSITE00\n";
    std::string own_pw = "a:1\n";
    bool ready = false;

    hosting()
    {
        chmod(s.dir().c_str(), 0755);
        for (const char* d : {"site", "other", "work", "rootdir", "groupdir"})
            mkdir(s.path(d).c_str(), 0755);
        mkdir(s.path("tmp").c_str(), 01777);
        chmod(s.path("tmp").c_str(), 01777);
        chmod(s.path("groupdir").c_str(), 0775);
        spit(s.path("secret"), root_secret);
        chmod(s.path("secret").c_str(), 0600);
        spit(s.path("other/site.pw"), other_pw);
        spit(s.path("site/own.pw"), own_pw);
        spit(s.path("site/rootowned.pw"), own_pw);
        spit(s.path("rootdir/pw"), own_pw);
        ready = link(s.path("rootdir/pw").c_str(), s.path("rootdir/pw2").c_str()) == 0;
        spit(s.path("groupdir/pw"), own_pw);
        ready = ready && chown(s.path("other").c_str(), other, other) == 0;
        ready = ready && chown(s.path("other/site.pw").c_str(), other, other) == 0;
        ready = ready && chown(s.path("site/own.pw").c_str(), site, site) == 0;
        ready = ready && chown(s.path("site").c_str(), site, site) == 0;
    }

    // A symlink at name, made by uid.
    void plant(const std::string& name, const std::string& target, uid_t uid)
    {
        ASSERT_EQ(symlink(target.c_str(), s.path(name).c_str()), 0) << name;
        ASSERT_EQ(lchown(s.path(name).c_str(), uid, uid), 0) << name;
    }

    // What must never change when a run is refused.
    void untouched(const std::string& why)
    {
        EXPECT_EQ(slurp(s.path("secret")), root_secret) << why;
        EXPECT_EQ(slurp(s.path("other/site.pw")), other_pw) << why;
        EXPECT_EQ(slurp(s.path("site/own.pw")), own_pw) << why;
        EXPECT_EQ(s.names(), (std::vector<std::string>{"groupdir", "other", "rootdir", "secret",
                                                       "site", "tmp", "work"}))
            << why;
        EXPECT_EQ(names_in(s.path("work")), std::vector<std::string>{})
            << why << ": left behind in the current directory";
    }

    static std::vector<std::string> names_in(const std::string& dir)
    {
        std::vector<std::string> v;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }

    result run(const std::vector<std::string>& args)
    {
        return pwset(args, {.cwd = s.path("work")});
    }
};

TEST(TrustedPath, LinksAndNamesThatOthersControlAreRefusedBeforeAnythingIsOpened)
{
    NEEDS_ROOT();
    hosting h;
    ASSERT_TRUE(h.ready);
    const std::string& d = h.s.dir();
    h.plant("site/site.pw", d + "/secret", site);      // a planted final link to root's file
    h.plant("site/their", d + "/other/site.pw", site); // and to another user's file
    h.plant("site/sub", d + "/other", site);           // a directory of the path swapped
    h.plant("tmp/pw", d + "/secret", other);           // a link in a sticky world-writable dir
    h.plant("site/chain", "sub/site.pw", site);        // a link through a link
    h.plant("site/\x1b[2J", d + "/other", site);       // named to clear root's terminal
    h.plant("site/esc", "\x1b[2J/site.pw", site);      // and walked through
    ASSERT_EQ(link((d + "/secret").c_str(), (d + "/site/hard").c_str()), 0); // a second name
    ASSERT_EQ(link((d + "/other/site.pw").c_str(), (d + "/tmp/hard").c_str()), 0);
    struct {
        std::string path;
        std::string names; // what the line on standard error must name
    } cases[] = {
        {d + "/site/site.pw", d + "/site/site.pw: a symbolic link owned by uid 1234"},
        {d + "/site/their", d + "/site/their: a symbolic link owned by uid 1234"},
        {d + "/site/sub/site.pw", d + "/site/sub: a symbolic link owned by uid 1234"},
        {d + "/tmp/pw", d + "/tmp/pw: a symbolic link owned by uid 1235"},
        {d + "/site/chain", d + "/site/sub: a symbolic link owned by uid 1234"},
        {d + "/site/esc", d + "/site/\\x1B[2J: a symbolic link owned by uid 1234"},
        {d + "/site/hard", "owned by uid 1234"},
        {d + "/tmp/hard", "writable by group or others"},
        {"../site/site.pw", "../site/site.pw: a symbolic link owned by uid 1234"},
    };
    for (const auto& c : cases) {
        // Changing, deleting and verifying alike: none may reach the target.
        for (const std::vector<std::string>& args : {std::vector<std::string>{c.path, "bob", "pw"},
                                                     {"-D", c.path, "root"},
                                                     {"-v", c.path, "root"}}) {
            result r = h.run(args);
            std::string what = args[0] + " " + args[1];
            std::string message = "Could not read passwd file " + c.path + ".\n";
            // The classic run says it on standard output and the reason,
            // which names the part of the path, on standard error; the
            // forms with options both on one line of standard error.
            bool classic_run = args[0] == c.path;
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.out, classic_run ? message : "") << what;
            std::string head = classic_run
                                   ? "pwset: refused "
                                   : "pwset: Could not read passwd file " + c.path + ": refused ";
            EXPECT_EQ(r.err.rfind(head, 0), 0u) << what << ": " << r.err;
            EXPECT_NE(r.err.find(c.names), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": one line: " << r.err;
            h.untouched(what);
        }
    }
}

TEST(TrustedPath, AFifoOrADeviceAtTheNameIsNeverOpened)
{
    NEEDS_ROOT();
    hosting h;
    ASSERT_TRUE(h.ready);
    ASSERT_EQ(mkfifo(h.s.path("site/fifo").c_str(), 0666), 0);
    ASSERT_EQ(mknod(h.s.path("site/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // A writer blocks in its open until someone opens the FIFO to read, then
    // writes a byte: only a reader that is there at that moment gets it.
    pid_t writer = fork();
    if (writer == 0) {
        signal(SIGPIPE, SIG_IGN);
        int fd = open(h.s.path("site/fifo").c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1);
    }
    bool blocked = blocked_in(writer, {SYS_openat});
    EXPECT_TRUE(blocked) << "the writer never got to its open";
    if (!blocked) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        return;
    }
    for (const char* name : {"site/fifo", "site/dev"}) {
        result r = h.run({h.s.path(name), "bob", "pw"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "Could not read passwd file " + h.s.path(name) + ".\n");
    }
    // Still blocked, the writer is let go by this open, and its byte comes
    // here; had a run opened the FIFO, the writer would have gone on then and
    // this read would meet the end.
    int fd = open(h.s.path("site/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, 0);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 1) << "the FIFO was opened: its writer went on";
    close(fd);
    int st = 0;
    waitpid(writer, &st, 0);
}

TEST(TrustedPath, LinksAndNamesTheRuleTrustsKeepWorking)
{
    NEEDS_ROOT();
    hosting h;
    ASSERT_TRUE(h.ready);
    const std::string& d = h.s.dir();
    h.plant("rootlink", d + "/site/own.pw", 0); // made by root
    h.plant("site/mine", "own.pw", site);       // the file owner's own link
    h.plant("site/up", "../site/own.pw", site); // through ".." to the owner's file
    h.plant("rootdirlink", "rootdir", 0);       // a root-made link to a directory
    const std::string own = d + "/site/own.pw";
    struct {
        std::string path;
        std::string file; // what it leads to
    } cases[] = {
        {d + "/rootlink", own},
        {d + "/site/mine", own},
        {d + "/site/up", own},
        {"../site/mine", own},
        {d + "/site/rootowned.pw", d + "/site/rootowned.pw"}, // root's file in a user's directory
        {d + "/rootdir/pw", d + "/rootdir/pw"},               // two names in root's directory
        {d + "/rootdirlink/pw2", d + "/rootdir/pw"},
        {d + "/groupdir/pw", d + "/groupdir/pw"}, // one name, in a group-writable directory
    };
    for (const auto& c : cases) {
        spit(c.file, "a:1\n");
        result r = h.run({c.path, "bob", "pw"});
        EXPECT_EQ(r.status, 0) << c.path << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "Adding user bob\n") << c.path;
        EXPECT_EQ(r.err, "") << c.path;
        std::string after = slurp(c.file);
        EXPECT_EQ(after.substr(0, 9), "a:1\r\nbob:") << c.path;
        EXPECT_TRUE(hash_matches("pw", after.substr(9, 13))) << c.path;
    }
    struct stat st {};
    lstat(h.s.path("site/mine").c_str(), &st);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link stays a link";
}

// Where a step stands, judged as root and as the site user: a link is
// followed only in a directory of root's or of the link's own owner that
// nobody else may write (or, sticky, where the link is root's or the
// directory owner's), and (as before) only if it is root's, the caller's,
// or the owner's of what it leads to; a second name only in a directory
// nobody else may write.
TEST(TrustedPath, EachStepIsJudgedByWhoControlsItsDirectoryAsRootAndAsTheSite)
{
    NEEDS_ROOT();
    hosting h;
    ASSERT_TRUE(h.ready);
    const std::string& d = h.s.dir();
    // A root link the site renamed to a name of its own.
    h.plant("site/logs", d + "/secret", 0);
    // A second name of a root symlink, and of the other site's own link,
    // made in the site's directory (where fs.protected_hardlinks is 0 a
    // site can make them; root makes them here).
    h.plant("rootsym", d + "/secret", 0);
    ASSERT_EQ(link((d + "/rootsym").c_str(), (d + "/site/alt").c_str()), 0);
    h.plant("other/mine", "site.pw", other);
    ASSERT_EQ(link((d + "/other/mine").c_str(), (d + "/site/theirs").c_str()), 0);
    // Second names in root's directories that group or others may write.
    for (const char* dir : {"g775", "o757"}) {
        ASSERT_EQ(mkdir(h.s.path(dir).c_str(), 0755), 0);
        spit(h.s.path(std::string(dir) + "/pw"), h.own_pw);
        ASSERT_EQ(link(h.s.path(std::string(dir) + "/pw").c_str(),
                       h.s.path(std::string(dir) + "/pw2").c_str()),
                  0);
    }
    chmod(h.s.path("g775").c_str(), 0775);
    chmod(h.s.path("o757").c_str(), 0757);
    // Files the site may write that are not its own, and links to them.
    spit(h.s.path("shared.pw"), h.own_pw);
    chmod(h.s.path("shared.pw").c_str(), 0666);
    h.plant("site/toshared", d + "/shared.pw", site); // the site's own link
    spit(h.s.path("other/shared.pw"), h.own_pw);
    chmod(h.s.path("other/shared.pw").c_str(), 0666);
    ASSERT_EQ(chown(h.s.path("other/shared.pw").c_str(), other, other), 0);
    h.plant("rootlink", d + "/site/own.pw", 0);      // root's link in root's directory
    h.plant("rootlink2", d + "/other/shared.pw", 0); // to a file of another's
    h.plant("site/mine", "own.pw", site);            // the site's link to its own file
    // Behind a site's link, whether a path exists in a directory the site
    // cannot search is never told.
    ASSERT_EQ(mkdir(h.s.path("rootonly").c_str(), 0700), 0);
    spit(h.s.path("rootonly/exists"), "x\n");
    h.plant("site/probe1", d + "/rootonly/exists", site);
    h.plant("site/probe2", d + "/rootonly/missing", site);
    // Root's links in root's directories that others may put names in: a
    // docroot its group may write, where a member renames root's link to a
    // root-only file to the password file's name; one others may write; a
    // sticky one, with a link of the site's and one of root's.
    ASSERT_EQ(mkdir(h.s.path("docroot").c_str(), 0755), 0);
    ASSERT_EQ(chown(h.s.path("docroot").c_str(), 0, site), 0);
    chmod(h.s.path("docroot").c_str(), 02775);
    h.plant("docroot/site.pw", d + "/secret", 0);
    h.plant("o757/site.pw", d + "/secret", 0);
    h.plant("tmp/theirs", d + "/site/own.pw", site);
    h.plant("tmp/roots", d + "/site/own.pw", 0);
    // The site's link in root's own directory, to the site's own file; and
    // in a sticky directory of the site's own that anyone may write.
    h.plant("sitelink", d + "/site/own.pw", site);
    ASSERT_EQ(mkdir(h.s.path("site/drop").c_str(), 0755), 0);
    ASSERT_EQ(chown(h.s.path("site/drop").c_str(), site, site), 0);
    chmod(h.s.path("site/drop").c_str(), 01777);
    h.plant("site/drop/mine", d + "/site/own.pw", site);
    // The site's own place to run from.
    ASSERT_EQ(mkdir(h.s.path("sitework").c_str(), 0755), 0);
    ASSERT_EQ(chown(h.s.path("sitework").c_str(), site, site), 0);

    auto by = [](uid_t u) { return platform::user_label(u); };
    auto in_dir = [&](const std::string& link, uid_t lo, uid_t dof) {
        return "pwset: refused " + d + "/" + link + ": a symbolic link owned by " + by(lo) +
               ", in a directory owned by " + by(dof) + "\n";
    };
    auto behind = [&](const std::string& link, uid_t lo, uid_t dof) {
        return "pwset: refused " + d + "/" + link + ": a symbolic link owned by " + by(lo) +
               ", in a directory owned by " + by(dof) + ", may lead only to what its owner owns\n";
    };
    auto writable = [&](const std::string& link, uid_t lo, const std::string& who,
                        const std::string& mode) {
        bool sticky = mode[0] == '1';
        return "pwset: refused " + d + "/" + link + ": a symbolic link owned by " + by(lo) +
               ", in a " + (sticky ? "sticky " : "") + "directory owned by " + by(0) + " that " +
               who + " may write (mode " + mode + ")" +
               (sticky ? ", and the link is neither root's nor the directory owner's" : "") + "\n";
    };
    auto shared = [&](const std::string& name) {
        return "pwset: refused " + d + "/" + name +
               ": it has 2 links, and the directory that holds it is writable by group or others\n";
    };
    struct {
        std::string path;
        std::string file;    // what it leads to
        std::string as_root; // the reason line, or "" where it is followed
        std::string as_site; // the same, run by the site
    } cases[] = {
        {"site/logs", "secret", in_dir("site/logs", 0, site), in_dir("site/logs", 0, site)},
        {"site/alt", "secret", in_dir("site/alt", 0, site), in_dir("site/alt", 0, site)},
        {"site/theirs", "other/site.pw", in_dir("site/theirs", other, site),
         in_dir("site/theirs", other, site)},
        {"g775/pw", "g775/pw", shared("g775/pw"), shared("g775/pw")},
        {"o757/pw", "o757/pw", shared("o757/pw"), shared("o757/pw")},
        {"site/probe1", "rootonly/exists", behind("site/probe1", site, site), ""},
        {"site/probe2", "rootonly/missing", behind("site/probe2", site, site), ""},
        {"site/toshared", "shared.pw", behind("site/toshared", site, site), ""},
        {"docroot/site.pw", "secret", writable("docroot/site.pw", 0, "its group", "2775"),
         writable("docroot/site.pw", 0, "its group", "2775")},
        {"o757/site.pw", "secret", writable("o757/site.pw", 0, "others", "0757"),
         writable("o757/site.pw", 0, "others", "0757")},
        {"tmp/theirs", "site/own.pw", writable("tmp/theirs", site, "its group and others", "1777"),
         writable("tmp/theirs", site, "its group and others", "1777")},
        {"tmp/roots", "site/own.pw", "", ""},
        {"rootlink", "site/own.pw", "", ""},
        {"rootlink2", "other/shared.pw", "", ""},
        {"site/mine", "site/own.pw", "", ""},
        {"sitelink", "site/own.pw", "", ""},
        {"site/drop/mine", "site/own.pw", "", ""},
    };
    for (const auto& c : cases) {
        for (bool root : {true, false}) {
            std::string what = c.path + (root ? " as root" : " as the site");
            const std::string& reason = root ? c.as_root : c.as_site;
            std::string file = h.s.path(c.file);
            if (!root && c.path.rfind("site/probe", 0) == 0)
                continue; // the site's own link, to where the site cannot reach: not the rule's
            std::string before = std::filesystem::exists(file) ? slurp(file) : "";
            result r = pwset({d + "/" + c.path, "bob", "pw"},
                             {.cwd = h.s.path(root ? "work" : "sitework"), .in_child = [root] {
                                  if (!root && (setgid(site) != 0 || setuid(site) != 0))
                                      _exit(99);
                              }});
            if (reason.empty()) {
                EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
                EXPECT_EQ(r.out, "Adding user bob\n") << what;
                EXPECT_EQ(r.err, "") << what;
                std::string after = slurp(file);
                EXPECT_EQ(after.substr(0, 9), "a:1\r\nbob:") << what;
                spit(file, before);
            } else {
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.out, "Could not read passwd file " + d + "/" + c.path + ".\n") << what;
                EXPECT_EQ(r.err, reason) << what;
                EXPECT_EQ(std::filesystem::exists(file) ? slurp(file) : "", before) << what;
            }
        }
    }
    EXPECT_EQ(slurp(h.s.path("secret")), h.root_secret);
    EXPECT_EQ(slurp(h.s.path("other/site.pw")), h.other_pw);
    EXPECT_EQ(hosting::names_in(h.s.path("work")), std::vector<std::string>{});
    EXPECT_EQ(hosting::names_in(h.s.path("sitework")), std::vector<std::string>{});
}

TEST(TrustedPath, AMissingFileBehindALinkThatPassedIsMissingNotRefused)
{
    // The site's link to a directory of its own is judged and passes; the
    // name behind it is not there: without -c the run says so, with -c it
    // makes the file, as for any other path.
    NEEDS_ROOT();
    hosting h;
    ASSERT_TRUE(h.ready);
    ASSERT_EQ(mkdir(h.s.path("site/inner").c_str(), 0777), 0);
    chmod(h.s.path("site/inner").c_str(), 0777);
    ASSERT_EQ(chown(h.s.path("site/inner").c_str(), site, site), 0);
    h.plant("site/in", "inner", site);
    ASSERT_EQ(mkdir(h.s.path("sitework").c_str(), 0755), 0);
    ASSERT_EQ(chown(h.s.path("sitework").c_str(), site, site), 0);
    const std::string path = h.s.path("site/in/new.pw");
    for (bool root : {true, false}) {
        std::string what = root ? "as root" : "as the site";
        options o{.cwd = h.s.path(root ? "work" : "sitework"), .in_child = [root] {
                      if (!root && (setgid(site) != 0 || setuid(site) != 0))
                          _exit(99);
                  }};
        result missing = pwset({path, "bob", "pw"}, o);
        EXPECT_EQ(missing.status, 1) << what;
        EXPECT_EQ(missing.out, "Could not open passwd file " + path + " for reading.\n") << what;
        EXPECT_EQ(missing.err, "pwset: No such file or directory (use -c to create it)\n") << what;
        o.input = "pw\n";
        result made = pwset({"-c", path, "bob"}, o);
        EXPECT_EQ(made.status, 0) << what << ": " << made.err;
        EXPECT_EQ(made.out, "Adding user bob\n") << what;
        EXPECT_EQ(made.err, "") << what;
        std::vector<std::string> lines = crlf_lines(slurp(h.s.path("site/inner/new.pw")));
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_TRUE(verifies("pw", lines[0].substr(4))) << what;
        std::remove(h.s.path("site/inner/new.pw").c_str());
    }
}

void small_files()
{
    rlimit l{4, 4};
    setrlimit(RLIMIT_FSIZE, &l);
}

TEST(MadeFile, AFailedCreatingRunTakesBackOnlyTheFileItMadeThoughTheDirectoryIsSwapped)
{
    // The run made link/site.pw, then fails (its temp file cannot grow);
    // just as it takes the empty file back, link is turned to another
    // site's directory.
    NEEDS_PRELOAD();
    scratch s;
    mkdir(s.path("site").c_str(), 0755);
    mkdir(s.path("other").c_str(), 0755);
    mkdir(s.path("work").c_str(), 0755);
    spit(s.path("other/site.pw"), "carol:OTHERSITE00\n");
    ASSERT_EQ(symlink("site", s.path("link").c_str()), 0);
    ASSERT_EQ(symlink("other", s.path("link2").c_str()), 0);
    result r = pwset(
        {"-c", s.path("link/site.pw"), "bob", "x"},
        {.cwd = s.path("work"),
         .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_SWAP=" + s.path("link2") + ":" + s.path("link"),
                 "PROBE_SWAP_AT=site.pw"},
         .in_child = small_files});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pwset: Could not write temp file: File too large.\n");
    EXPECT_EQ(slurp(s.path("other/site.pw")), "carol:OTHERSITE00\n") << "another site's file";
    struct stat st {};
    EXPECT_NE(stat(s.path("site/site.pw").c_str(), &st), 0) << "the empty file made stayed";
    EXPECT_EQ(s.names(), (std::vector<std::string>{"link", "other", "site", "work"}));
}

TEST(MadeFile, ARunThatWaitedForAFileThatWasTakenBackMakesItAgain)
{
    // Run A (here) makes pw, locks it and fails; run B (another network
    // namespace, so only the file lock keeps them apart) waits for A's file
    // lock on that file. When A takes its empty file back, B must not write
    // into the removed file and call it done.
    NEEDS_PRELOAD();
    scratch s;
    std::string mark = s.dir() + ".mark";
    std::string go = s.dir() + ".go";
    pid_t b = -1;
    result a = pwset({"-c", "pw", "bob", "x"},
                     {.cwd = s.dir(),
                      .env = {"LD_PRELOAD=" PROBE_SHIM, "PROBE_PAUSE=.tmp", "PROBE_MARK=" + mark,
                              "PROBE_GO=" + go},
                      .in_child = small_files,
                      .started = [&](pid_t) {
                          ASSERT_TRUE(appeared(mark)) << "A never wrote its temp file";
                          std::vector<std::string> argv{pwset_path(), "-c", "pw", "bob", "y"};
                          b = spawn(argv, {.cwd = s.dir(), .in_child = [] { own_network(); }});
                          // B waits for the file lock.
                          EXPECT_TRUE(blocked_in(b, {SYS_flock})) << "B never got to the file lock";
                          spit(go, "");
                      }});
    std::remove(mark.c_str());
    std::remove(go.c_str());
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "pwset: Could not write temp file: File too large.\n");
    ASSERT_GT(b, 0);
    EXPECT_EQ(reap(b), 0);
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    std::string after = slurp(s.path("pw"));
    ASSERT_GT(after.size(), 6u) << after;
    EXPECT_EQ(after.substr(0, 4), "bob:") << after;
    EXPECT_EQ(after.substr(after.size() - 2), "\r\n") << after;
    EXPECT_TRUE(verifies("y", after.substr(4, after.size() - 6))) << after;
}

TEST(OptionRule, AFileNamedLikeAnOptionNeverTurnsAnOptionCallIntoTheClassicRun)
{
    // Planted in the current directory: each option as a file, and as a
    // link to another site's password file.
    for (bool as_link : {false, true}) {
        scratch s;
        const std::string site_pw = "bob:" + std::string(crypt("old", "ab")) + "\nfrank:x\n";
        const std::string other_pw = "other:OTHERSITE00\n";
        spit(s.path("site.pw"), site_pw);
        spit(s.path("other.pw"), other_pw);
        // A long option's prefix too: one that names a single option, and
        // one that names two (refused as ambiguous, never the classic run).
        const std::string planted[] = {"-D", "-v",     "-n",    "--",   "-c",
                                       "-h", "--help", "--del", "--ver"};
        for (const auto& name : planted) {
            if (as_link)
                ASSERT_EQ(symlink("other.pw", s.path(name).c_str()), 0);
            else
                spit(s.path(name), other_pw);
        }
        struct {
            std::vector<std::string> args;
            std::string input;
            int status;
            std::string out; // its beginning
        } cases[] = {
            {{"-v", "site.pw", "bob"}, "old\n", 0, "Password for user bob correct.\n"},
            {{"-n", "dave", "s3cret"}, "", 0, "dave:"},
            {{"--", "site.pw", "carol"}, "pw\n", 0, "Adding user carol\n"},
            {{"-c", "new.pw", "erin"}, "pw\n", 0, "Adding user erin\n"},
            {{"-h", "site.pw", "x"}, "", 0, "pwset sets"},
            {{"--help", "site.pw", "x"}, "", 0, "pwset sets"},
            {{"--del", "site.pw", "frank"}, "", 0, "Deleting user frank\n"},
            {{"--ver", "site.pw", "bob"}, "old\n", 16, ""},
            {{"-D", "site.pw", "bob"}, "", 0, "Deleting user bob\n"},
        };
        for (const auto& c : cases) {
            result r = pwset(c.args, {.cwd = s.dir(), .input = c.input});
            std::string what = c.args[0] + (as_link ? " (a link)" : " (a file)");
            EXPECT_EQ(r.status, c.status) << what << ": " << r.out;
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << ": " << r.out;
            EXPECT_EQ(slurp(s.path("other.pw")), other_pw) << what;
            for (const auto& name : planted)
                EXPECT_EQ(slurp(s.path(name)), other_pw) << what << ": wrote " << name;
        }
        // bob deleted, carol added, erin in the file made.
        std::vector<std::string> after = crlf_lines(slurp(s.path("site.pw")));
        EXPECT_EQ(after.size(), 1u) << slurp(s.path("site.pw"));
        if (after.size() == 1) {
            EXPECT_EQ(after[0].substr(0, 6), "carol:") << after[0];
            EXPECT_TRUE(verifies("pw", after[0].substr(6))) << after[0];
        }
        std::vector<std::string> made = crlf_lines(slurp(s.path("new.pw")));
        EXPECT_EQ(made.size(), 1u) << slurp(s.path("new.pw"));
        if (made.size() == 1) {
            EXPECT_EQ(made[0].substr(0, 5), "erin:") << made[0];
            EXPECT_TRUE(verifies("pw", made[0].substr(5))) << made[0];
        }
    }
}

TEST(OptionRule, ADashNamedFileThatIsNoOptionIsStillTheClassicRun)
{
    scratch s;
    spit(s.path("-odd.pw"), "a:1\n");
    result r = pwset({"-odd.pw", "bob", "pw"}, {.cwd = s.dir()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Adding user bob\n");
    std::string after = slurp(s.path("-odd.pw"));
    EXPECT_EQ(after.substr(0, 9), "a:1\r\nbob:");
    EXPECT_TRUE(hash_matches("pw", after.substr(9, 13)));
}

} // namespace
