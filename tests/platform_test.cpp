/*
 * Exercises the platform layer against the running system: CPU probes, checksums, thread stack
 * sizes, temp files, opening and copying of a target file, and locks. The file tests work in
 * scratch directories and look at the result from outside, through stat, names and contents. Where
 * a lock has to pass between processes or users, a test forks children and keeps in step with them
 * over pipes, because a change of user or a death by signal can't be tried in the test process
 * itself. The current directory and the umask belong to the whole process, so the tests that
 * change them put them back before going on.
 */
#include "harness.h"
#include "memfile.h"
#include "platform/cpu.h"
#include "platform/fd.h"
#include "platform/filecheck.h"
#include "platform/filecopy.h"
#include "platform/filelock.h"
#include "platform/namedlock.h"
#include "platform/tempfile.h"
#include "platform/threads.h"
#include "platform/xxh3.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xxhash.h>

namespace platform {
// The numbering from a chosen start, to show the names wrap around.
struct tempfile_numbering {
    // Returns what make returns, 0 for success. The start is the first number tried: with 99999999
    // free the name is ./99999999.tmp, and with it taken the search goes on at ./00000000.tmp.
    static int make_from(tempfile& t, unsigned long start) { return t.make(start); }
};
} // namespace platform

using harness::memfile;
using harness::scratch;
using harness::slurp;
using harness::spit;

namespace {

// Runs f with the current directory set to d.
template <class F> void in_dir(const std::string& d, F f)
{
    // A failed ASSERT inside f leaves only f, so the directory is still changed back below. The
    // old path must fit in these 4,096 bytes, or getcwd fails and f is not run.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(d.c_str()), 0);
    f();
    ASSERT_EQ(chdir(old), 0);
}

TEST(Cpu, OffersAvx2ExactlyWhenTheCompilersProbeSaysSo)
{
#if defined(__x86_64__)
    // The builtin returns an int whose true value need not be 1, so it is made a bool before it is
    // compared with one.
    EXPECT_EQ(platform::avx2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
#else
    EXPECT_FALSE(platform::avx2());
#endif
}

TEST(Cpu, OffersAvx512ExactlyWhenTheCompilersProbeSaysSo)
{
#if defined(__x86_64__)
    // Only the foundation set, avx512f, is asked about, so avx512() must not demand more than
    // that, nor less.
    EXPECT_EQ(platform::avx512(), static_cast<bool>(__builtin_cpu_supports("avx512f")));
#else
    EXPECT_FALSE(platform::avx512());
#endif
}

// The library's one-shot sum is the reference. Each unit must reach the same 128 bits whatever the
// cut of the input, which tests the bytes a state carries over from one update to the next.
TEST(Checksum, EveryVectorUnitsSumIsTheLibrarysInPiecesOfAnySize)
{
    struct unit {
        const char* name;
        // False where this CPU lacks the unit's instructions: calling it there would end the
        // process with an illegal instruction, so the loop passes it over.
        bool here;
        void (*update)(platform::xxh3::state&, const void*, std::size_t);
    };
    const unit units[] = {
        {"sse2", true, platform::xxh3::update_sse2},
        {"avx2", platform::avx2(), platform::xxh3::update_avx2},
        {"avx512", platform::avx512(), platform::xxh3::update_avx512},
        {"chosen", true, platform::xxh3::update},
    };
    // 1 MiB, the largest size tried below; the smaller sizes take a prefix of the same bytes.
    std::string data(std::size_t{1} << 20, '\0');
    // A fixed seed makes the data the same in every run, so a failure can be repeated. The shift
    // by 23 keeps bits 23 to 30 of x, as the low bits of such a generator repeat after short
    // periods.
    unsigned x = 12345;
    for (char& c : data)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
    // Around the header's thresholds (16, 128, 240 bytes, a stripe of 64, a
    // block of 1,024) and large.
    for (std::size_t size : {0, 1, 16, 17, 128, 129, 240, 241, 1023, 1024, 1025, 65539, 1048576}) {
        XXH128_hash_t want = XXH3_128bits(data.data(), size);
        for (std::size_t piece : {1, 7, 64, 4096, 1048576}) {
            // Single bytes for the two largest sizes would mean 65,539 and 1,048,576 calls for
            // each unit; the smaller sizes already cross the thresholds a byte at a time.
            if (piece == 1 && size > 4096)
                continue;
            for (const unit& u : units) {
                if (!u.here)
                    continue;
                platform::xxh3::state st;
                platform::xxh3::reset(st);
                // 129 bytes in pieces of 64 go in as 64, 64 and 1. With size 0 no update is made
                // at all, so the digest of a state that was only reset must equal the sum of empty
                // input.
                for (std::size_t at = 0; at < size; at += piece)
                    u.update(st, data.data() + at, std::min(piece, size - at));
                std::uint64_t high = 0;
                std::uint64_t low = 0;
                platform::xxh3::digest(st, high, low);
                EXPECT_TRUE(high == want.high64 && low == want.low64)
                    << u.name << ", " << size << " bytes in pieces of " << piece;
            }
        }
    }
}

namespace {

// The stack size of a thread made now, as the thread itself reads it.
std::size_t stack_of_a_new_thread()
{
    // Stays 0 if the thread can't read its attributes, which the check of the usual size then
    // catches. The join before the return keeps the reference to it valid for the thread's whole
    // life.
    std::size_t size = 0;
    std::thread([&size] {
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            (void)pthread_attr_getstacksize(&a, &size);
            (void)pthread_attr_destroy(&a);
        }
    }).join();
    return size;
}

} // namespace

TEST(ThreadStacks, ThreadsMadeWhileOneLivesGetItsSizeAndLaterOnesTheDefaultAgain)
{
    std::size_t usual = stack_of_a_new_thread();
    // The default has to be well above 256 KiB, or the sizes compared below would not show whether
    // the object had any effect.
    ASSERT_GT(usual, std::size_t{1} << 20);
    {
        platform::thread_stacks small(std::size_t{256} * 1024);
        EXPECT_EQ(stack_of_a_new_thread(), std::size_t{256} * 1024);
        // A second thread shows that the size holds for the object's whole life and is not used up
        // by the first one.
        EXPECT_EQ(stack_of_a_new_thread(), std::size_t{256} * 1024);
    }
    EXPECT_EQ(stack_of_a_new_thread(), usual);
}

TEST(TempFile, MakesAFreshOwnerOnlyFileWithAnEightDigitName)
{
    scratch s;
    in_dir(s.dir(), [&] {
        // With nothing masked, the 0600 checked below has to come from make itself and not from
        // the caller's umask.
        mode_t old = umask(0);
        platform::tempfile a;
        platform::tempfile b;
        int ea = a.make();
        int eb = b.make();
        // Put back before the first ASSERT, since a failed one returns at once and would leave the
        // umask changed for later tests.
        umask(old);
        ASSERT_EQ(ea, 0);
        ASSERT_EQ(eb, 0);
        EXPECT_TRUE(std::regex_match(a.name(), std::regex(R"(\./[0-9]{8}\.tmp)"))) << a.name();
        EXPECT_STRNE(a.name(), b.name());
        // The name starts with "./" for use from the current directory; path() is absolute, so the
        // two characters are skipped before the directory is put in front.
        EXPECT_EQ(a.path(), s.dir() + "/" + (a.name() + 2));
        struct stat st {};
        ASSERT_EQ(fstat(a.fd(), &st), 0);
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may be
        // set either.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        // Readable and writable through the one descriptor.
        ASSERT_EQ(write(a.fd(), "xy", 2), 2);
        char buf[2];
        // pread takes its own offset, 0, so the two bytes are found although the write has moved
        // the descriptor's position to 2.
        EXPECT_EQ(pread(a.fd(), buf, 2, 0), 2);
    });
}

TEST(TempFile, ANameIsToldAsItIsMade)
{
    // What recovery and the stale-file sweep take for a temp file's name:
    // what a run makes, and nothing near it.
    scratch s;
    in_dir(s.dir(), [&] {
        platform::tempfile t;
        // The highest number shows that eight digits are enough for the whole range.
        ASSERT_EQ(platform::tempfile_numbering::make_from(t, 99999999), 0);
        // is_name judges the bare name, so the "./" is skipped; with it the answer is false, as
        // one of the cases below has it.
        EXPECT_TRUE(platform::tempfile::is_name(t.name() + 2)) << t.name();
    });
    const struct {
        const char* name;
        bool is;
    } cases[] = {
        {"00000042.tmp", true},
        {"99999999.tmp", true},
        {"1234567.tmp", false},
        {"123456789.tmp", false},
        {"x2345678.tmp", false},
        {"0000004 .tmp", false},
        {"00000042.TMP", false},
        {"00000042.tmpx", false},
        {"00000042_tmp", false},
        {"./00000042.tmp", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::tempfile::is_name(c.name), c.is) << c.name;
}

TEST(TempFile, ModeIs0600EvenUnderAStrictUmask)
{
    scratch s;
    in_dir(s.dir(), [&] {
        // This umask strips every permission bit from a file as it is created, so the mode given
        // to the creating call is not enough: 0600 has to be set apart from it.
        mode_t old = umask(0777);
        platform::tempfile t;
        int e = t.make();
        umask(old);
        ASSERT_EQ(e, 0);
        struct stat st {};
        ASSERT_EQ(fstat(t.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    });
}

TEST(TempFile, SkipsPlantedFilesAndSymlinksWithoutTouchingThem)
{
    scratch s;
    spit(s.path("victim"), "keep me");
    in_dir(s.dir(), [&] {
        // Every name from 99999900 on is taken, up to the wrap to 00000000:
        // a symlink at such a name would be followed by a plain open.
        for (unsigned long k = 99999900; k < 100000000; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "./%08lu.tmp", k);
            // Odd numbers become symlinks to the victim and even ones plain files, 50 of each, so
            // both kinds are met on the way.
            if (k % 2)
                ASSERT_EQ(symlink("victim", name), 0);
            else
                spit(name, "planted");
        }
        // A check that follows links would call this name free, and a plain creating open would
        // make "nowhere" through it. Only a creation that refuses any existing name passes it
        // over.
        ASSERT_EQ(symlink("nowhere", "./00000000.tmp"), 0); // dangling
        platform::tempfile t;
        ASSERT_EQ(platform::tempfile_numbering::make_from(t, 99999900), 0);
        // The hundred names from 99999900 to 99999999 are taken, and so is 00000000 after the
        // wrap, which leaves 00000001 as the first free one.
        EXPECT_STREQ(t.name(), "./00000001.tmp");
        struct stat st {};
        // lstat doesn't follow links, so this shows that the name itself is a regular file and not
        // a link to one.
        ASSERT_EQ(lstat(t.name(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        t.keep(); // counted below
    });
    EXPECT_EQ(slurp(s.path("victim")), "keep me");
    EXPECT_EQ(slurp(s.path("99999900.tmp")), "planted");
    // The victim, the 100 planted names, the dangling link and the kept temp file make 103.
    // Without keep, t would have removed its file on leaving the lambda.
    EXPECT_EQ(s.names().size(), 1u + 100 + 1 + 1);
    struct stat st {};
    EXPECT_NE(stat(s.path("nowhere").c_str(), &st), 0) << "the dangling link was followed";
}

TEST(TempFile, RemovesOnlyTheFileItIsAndWhatIsNotKept)
{
    scratch s;
    in_dir(s.dir(), [&] {
        // Its own name: removed, when asked or when it goes.
        {
            platform::tempfile t;
            ASSERT_EQ(t.make(), 0);
            std::string name = t.name();
            EXPECT_EQ(t.remove(), 0);
            EXPECT_FALSE(platform::name_exists(name.c_str())) << name;
        }
        std::string gone;
        {
            platform::tempfile t;
            ASSERT_EQ(t.make(), 0);
            // Copied into a string that outlives t, since the name is looked up only after t has
            // gone.
            gone = t.name();
        }
        EXPECT_FALSE(platform::name_exists(gone.c_str())) << gone;
        // Its name taken over by another file: that file stays.
        std::string other;
        {
            platform::tempfile t;
            ASSERT_EQ(t.make(), 0);
            other = t.name();
            // The temp file lives on as "moved" while its old name comes to hold a different file,
            // so a removal by name alone would hit the wrong one.
            ASSERT_EQ(rename(other.c_str(), "moved"), 0);
            spit(other, "someone else's");
            // Finding another file at the name counts as success, not as an error. The end of the
            // scope then gives t a second chance to remove it, and that must leave it alone too.
            EXPECT_EQ(t.remove(), 0);
        }
        EXPECT_EQ(slurp(other), "someone else's");
        // The temp file is not hunted down under its new name either: it is still there, and empty
        // as it was made.
        EXPECT_EQ(slurp("moved"), "");
        // Kept: it stays when it goes.
        std::string kept;
        {
            platform::tempfile t;
            ASSERT_EQ(t.make(), 0);
            kept = t.name();
            t.keep();
        }
        EXPECT_TRUE(platform::name_exists(kept.c_str())) << kept;
        // Found again: removed only when asked.
        {
            platform::tempfile t;
            // adopt takes a descriptor of the directory, the name within it without "./", and the
            // file itself opened. An adopted file has the opposite default to a made one: it stays
            // when the object goes.
            t.adopt(platform::ufd(open(".", O_PATH | O_DIRECTORY)), kept.substr(2),
                    platform::ufd(open(kept.c_str(), O_RDONLY)));
        }
        EXPECT_TRUE(platform::name_exists(kept.c_str())) << kept;
        platform::tempfile t;
        t.adopt(platform::ufd(open(".", O_PATH | O_DIRECTORY)), kept.substr(2),
                platform::ufd(open(kept.c_str(), O_RDONLY)));
        EXPECT_EQ(t.remove(), 0);
        EXPECT_FALSE(platform::name_exists(kept.c_str())) << kept;
    });
}

TEST(TempFile, FailsInADirectoryThatRefusesNewFiles)
{
    // Not even root may create files in /proc.
    in_dir("/proc", [&] {
        platform::tempfile t;
        int e = t.make();
        EXPECT_NE(e, 0);
        // EEXIST would mean that a name was taken. Here the directory itself refuses, and make has
        // to report that error instead of trying number after number.
        EXPECT_NE(e, EEXIST);
    });
}

// What openread made of path: opened, a failed call, or the refusal.
enum class opened { ok, failed, not_regular, refused, sparse };

// openread answers in two steps: a nonzero return is a failed call, while 0 can still come with a
// refusal in why. Both have to be looked at before f is used.
opened open_of(const std::string& path, bool create, platform::pwpath& f)
{
    platform::refusal why;
    if (platform::openread(path.c_str(), create, f, why) != 0)
        return opened::failed;
    switch (why.what) {
    case platform::refusal::kind::none:
        return opened::ok;
    case platform::refusal::kind::not_regular:
        return opened::not_regular;
    case platform::refusal::kind::sparse:
        return opened::sparse;
    default:
        return opened::refused;
    }
}

// The target as the run opens it: read, then reopened for writing.
platform::ufd target(const std::string& path)
{
    // f is gone when this returns, so the descriptor in w has to stand on its own. EXPECT is used
    // because ASSERT can't return from a function that gives back a value; after a failure w comes
    // back empty and the caller checks it.
    platform::pwpath f;
    EXPECT_EQ(open_of(path, false, f), opened::ok) << path;
    platform::ufd w;
    EXPECT_EQ(platform::reopenwrite(f, w), 0) << path;
    return w;
}

TEST(FileCopy, OverwritesInPlaceKeepingInodeModeLinksAndSymlinks)
{
    // The old contents and the sizes below make the copy both shrink and grow the file: from
    // 300,000 bytes to 0, then 3, then 1,048,576. Bytes left over from a longer file would show in
    // the comparison.
    for (std::string old : {std::string(""), std::string("short"), std::string(300000, 'o')}) {
        scratch s;
        spit(s.path("pw"), old);
        chmod(s.path("pw").c_str(), 0640);
        ASSERT_EQ(link(s.path("pw").c_str(), s.path("hard").c_str()), 0);
        ASSERT_EQ(symlink("pw", s.path("soft").c_str()), 0);
        struct stat before {};
        stat(s.path("pw").c_str(), &before);

        for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1 << 20}}) {
            std::string fresh(size, 'n');
            // A period of 23 doesn't divide the usual block sizes, so a misplaced block shows:
            // 4,096 leaves 2 when divided by 23, and text shifted by that much is two letters off.
            for (std::size_t i = 0; i < size; ++i)
                fresh[i] = static_cast<char>('a' + i % 23);
            memfile src(fresh);
            // Opened through the symlink, so the new contents must reach the file it points to
            // while the link itself stays a link.
            platform::ufd dst = target(s.path("soft"));
            ASSERT_TRUE(dst);
            EXPECT_EQ(platform::filecopy(src.fd(), dst.get()), 0);
            EXPECT_EQ(slurp(s.path("pw")), fresh);
            EXPECT_EQ(slurp(s.path("hard")), fresh);
            struct stat after {};
            lstat(s.path("soft").c_str(), &after);
            EXPECT_TRUE(S_ISLNK(after.st_mode));
            stat(s.path("pw").c_str(), &after);
            // The same inode is what keeps the hard link on the new contents; a new file renamed
            // into place would leave "hard" with the old ones.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

TEST(FileCopy, FullDeviceIsAWriteFailure)
{
    memfile src(std::string(10000, 'x'));
    // Writes to /dev/full fail with ENOSPC, and filecopy must hand back that errno value as its
    // result.
    platform::ufd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    EXPECT_EQ(platform::filecopy(src.fd(), full.get()), ENOSPC);
}

// The files under /proc and /sys in the cases have the regular type in stat, so the type alone
// doesn't decide: the file system they lie on counts too.
TEST(OpenRead, OnlyRegularFilesOnRealFileSystems)
{
    scratch s;
    spit(s.path("pw"), "a:1\n");
    ASSERT_EQ(symlink("pw", s.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    struct {
        std::string path;
        opened want;
    } cases[] = {
        {s.path("pw"), opened::ok},
        {s.path("link"), opened::ok},
        {s.path("absent"), opened::failed},
        {s.dir(), opened::not_regular},
        {s.path("fifo"), opened::not_regular}, // and at once: no writer needed
        {"/dev/null", opened::not_regular},
        {"/proc/sys/kernel/hostname", opened::not_regular},
        {"/proc/self/status", opened::not_regular},
        {"/sys/devices/system/cpu/online", opened::not_regular},
    };
    for (const auto& c : cases) {
        platform::pwpath f;
        EXPECT_EQ(open_of(c.path, false, f), c.want) << c.path;
        // A descriptor is left in f only on success; a refused file must not stay open there.
        EXPECT_EQ(f.fd.get() >= 0, c.want == opened::ok) << c.path;
    }
}

TEST(ReopenWrite, ReachesTheFileThatWasReadWhateverThePathNamesNow)
{
    scratch s;
    spit(s.path("pw"), "old");
    spit(s.path("victim"), "keep me");
    platform::pwpath f;
    ASSERT_EQ(open_of(s.path("pw"), false, f), opened::ok);
    // A second name for the inode that was read, so its contents can still be checked once "pw"
    // names something else.
    ASSERT_EQ(link(s.path("pw").c_str(), s.path("orig").c_str()), 0);
    ASSERT_EQ(symlink("victim", s.path("swap").c_str()), 0);
    // From here "pw" is a symlink to the victim. Opening that path again for writing would reach
    // the victim, so the reopen has to go by the file already held.
    ASSERT_EQ(rename(s.path("swap").c_str(), s.path("pw").c_str()), 0);
    platform::ufd w;
    ASSERT_EQ(platform::reopenwrite(f, w), 0);
    ASSERT_TRUE(w);
    // Three bytes over three, so the whole content is new although nothing cuts the file first.
    ASSERT_EQ(write(w.get(), "NEW", 3), 3);
    EXPECT_EQ(slurp(s.path("orig")), "NEW");
    EXPECT_EQ(slurp(s.path("victim")), "keep me");
}

TEST(CreateRead, MakesANewFileButNeverThroughASymlink)
{
    scratch s;
    {
        platform::pwpath f;
        // A fixed umask makes the 0644 expected below independent of the environment the tests are
        // started in.
        mode_t old = umask(022);
        ASSERT_EQ(open_of(s.path("pw"), true, f), opened::ok);
        umask(old);
        EXPECT_TRUE(f.made);
        // Without this, the empty file just made would be taken back when f goes, and there would
        // be no mode to look at.
        f.keep();
    }
    struct stat st {};
    ASSERT_EQ(stat(s.path("pw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    {
        platform::pwpath f; // there now: opened, not made
        ASSERT_EQ(open_of(s.path("pw"), true, f), opened::ok);
        EXPECT_FALSE(f.made);
    }
    ASSERT_EQ(symlink("target", s.path("planted").c_str()), 0);
    platform::pwpath f;
    EXPECT_EQ(open_of(s.path("planted"), true, f), opened::failed);
    EXPECT_NE(stat(s.path("target").c_str(), &st), 0) << "created through the symlink";
}

TEST(CreateRead, AMadeFileLeftEmptyGoesOnlyWhileItsNameStillHoldsIt)
{
    scratch s;
    {
        platform::pwpath f;
        ASSERT_EQ(open_of(s.path("pw"), true, f), opened::ok);
    }
    EXPECT_EQ(s.names(), std::vector<std::string>{}) << "the empty file made is taken back";
    {
        platform::pwpath f;
        ASSERT_EQ(open_of(s.path("pw"), true, f), opened::ok);
        // Someone put another file at the name meanwhile: it stays.
        spit(s.path("other"), "");
        // The replacement is empty too, so emptiness can't be the only test: what is at the name
        // must also be the very file that was made.
        ASSERT_EQ(rename(s.path("other").c_str(), s.path("pw").c_str()), 0);
    }
    EXPECT_EQ(s.names(), std::vector<std::string>{"pw"});
    // Clears the name, so that the next open makes a file again instead of finding one.
    std::remove(s.path("pw").c_str());
    {
        platform::pwpath f;
        ASSERT_EQ(open_of(s.path("pw"), true, f), opened::ok);
        spit(s.path("pw"), "a:1\n"); // written meanwhile: not empty, not taken
    }
    EXPECT_EQ(slurp(s.path("pw")), "a:1\n");
}

TEST(FileLock, OneOpenFileAtATime)
{
    scratch s;
    spit(s.path("pw"), "");
    platform::ufd a(open(s.path("pw").c_str(), O_RDONLY | O_CLOEXEC));
    // Opened a second time and not duplicated: the lock belongs to the open file, so two opens
    // compete even within one process, where a duplicate would share the lock.
    platform::ufd b(open(s.path("pw").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(platform::filelock_try(a.get()), 0);
    EXPECT_EQ(platform::filelock_try(b.get()), EWOULDBLOCK);
    // Closing the only descriptor of the first open file is what lets its lock go; no separate
    // unlock is called.
    a.close();
    EXPECT_EQ(platform::filelock_try(b.get()), 0);
}

// A lock name of this test process alone, so that tests of the primitive
// never meet real runs.
std::string testlock()
{
    return "pwset-test-lock-" + std::to_string(getpid());
}

TEST(NamedLock, OneHolderAtATimeAndFreeOnRelease)
{
    std::string name = testlock();
    int a = -1;
    ASSERT_EQ(platform::namedlock_try(name.c_str(), a), 0);
    ASSERT_GE(a, 0);
    // Starts at 0 so that the -1 below proves the failed try set it; left alone, it would look
    // like a valid descriptor.
    int again = 0;
    EXPECT_EQ(platform::namedlock_try(name.c_str(), again), EADDRINUSE);
    EXPECT_EQ(again, -1);
    // Other names are other locks.
    int other = -1;
    // The first name is a prefix of this one, so the two count as one lock unless the whole name
    // is compared.
    EXPECT_EQ(platform::namedlock_try((name + "x").c_str(), other), 0);
    EXPECT_GE(other, 0);
    platform::namedlock_release(other);
    platform::namedlock_release(a);
    int b = -1;
    EXPECT_EQ(platform::namedlock_try(name.c_str(), b), 0);
    EXPECT_GE(b, 0);
    platform::namedlock_release(b);
}

TEST(NamedLock, FreedHoweverTheHolderEnds)
{
    std::string name = testlock();
    // 0: the holder exits without releasing; else it dies of that signal.
    for (int how : {0, SIGKILL, SIGSEGV}) {
        // The child reports over "ready" that it has tried the lock, and then blocks on "go" until
        // it is told to exit or is killed, so the parent looks while the lock is surely held.
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // A handler inherited through the fork could catch the signal; with the default action
            // the child really dies of it.
            signal(SIGSEGV, SIG_DFL);
            int fd = -1;
            char ok = platform::namedlock_try(name.c_str(), fd) == 0 ? 'y' : 'n';
            char c;
            if (write(ready[1], &ok, 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(3);
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early gives an end of file below
        // instead of a read that never returns.
        close(ready[1]);
        close(go[0]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 'y');
        int meanwhile = -1;
        EXPECT_EQ(platform::namedlock_try(name.c_str(), meanwhile), EADDRINUSE)
            << "held by the child";
        platform::namedlock_release(meanwhile);
        if (how)
            kill(pid, how);
        else
            EXPECT_EQ(write(go[1], "x", 1), 1);
        close(go[1]);
        // By the time the child can be reaped the kernel has closed its descriptors, so the try
        // that follows doesn't race with its exit.
        waitpid(pid, nullptr, 0);
        int fd = -1;
        EXPECT_EQ(platform::namedlock_try(name.c_str(), fd), 0) << "after signal " << how;
        EXPECT_GE(fd, 0) << "after signal " << how;
        platform::namedlock_release(fd);
    }
}

// Becomes uid (0: stays this test's own user), of its own group or, with
// this_group, of this test's: false if refused.
bool become(uid_t uid, bool this_group)
{
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group. With uid 0 nothing is called at all.
    return !uid || (setgid(this_group ? getegid() : uid) == 0 && setuid(uid) == 0);
}

// The listener a hand-off carries, in a child as uid (0: this test's own):
// sent by namedlock_handoff, or with raw, by a bare sendmsg of it.
bool handed_as(uid_t uid, bool this_group, int listener, bool raw)
{
    // A child is needed because the change of user can't be undone. It inherits the listener
    // through the fork, and its exit status 0 means that the hand-off was made.
    pid_t pid = fork();
    if (pid == 0) {
        if (!become(uid, this_group))
            _exit(2);
        if (!raw)
            _exit(platform::namedlock_handoff(listener) ? 0 : 1);
        // The raw way takes the first queued waiter's connection itself and sends the listener
        // over it, which leaves out whatever checks namedlock_handoff makes.
        int c = accept(listener, nullptr, nullptr);
        _exit(c >= 0 && harness::send_fds(c, {listener}) == 1 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(NamedLock, AListenerPassesOnlyBetweenRunsOfOneUser)
{
    // Whoever holds a descriptor of the queue's listener can clear its
    // blocking flag or take its waiters: one sent by another user only
    // wakes the waiter, and is closed, though that user shares the group.
    std::string name = testlock();
    struct {
        const char* what;
        uid_t sender;
        uid_t waiter;
        bool raw;
        bool taken;
        bool one_group = false; // the other user is of this test's group
    } cases[] = {
        {"handed on by this user", 0, 0, false, true},
        {"sent by another user", 1234, 0, true, false},
        {"sent by another user of this group", 1234, 0, true, false, true},
        {"handed on by this user to another", 0, 1234, false, false},
        {"handed on by this user to another of its group", 0, 1234, false, false, true},
    };
    for (const auto& k : cases) {
        // Changing to another user takes root, so without it only the case between runs of this
        // same user is tried.
        if ((k.sender || k.waiter) && geteuid() != 0)
            continue; // no other user to be
        int listener = platform::namedlock_listen(name.c_str());
        ASSERT_GE(listener, 0) << k.what;
        int ready[2];
        int told[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(told), 0);
        // The waiter, in a child of its own user: tells whether it was
        // woken, and with the listener.
        pid_t waiter = fork();
        if (waiter == 0) {
            // The waiter drops the copy it got by the fork, so a listener it has afterwards can
            // only have come through the hand-off.
            close(listener);
            if (!become(k.waiter, k.one_group))
                _exit(2);
            // "q" is written only once the place in the queue is held, so the parent doesn't start
            // a hand-off with nobody waiting.
            int place = platform::namedlock_queue(name.c_str());
            if (place < 0 || write(ready[1], "q", 1) != 1)
                _exit(3);
            int got = -1;
            platform::waited w = platform::namedlock_wait(name.c_str(), place, 5000, got);
            // 'n' is not woken, 'L' is woken with the listener and 'w' is woken without it.
            char said = w != platform::waited::woken ? 'n' : got >= 0 ? 'L' : 'w';
            _exit(write(told[1], &said, 1) == 1 ? 0 : 4);
        }
        close(ready[1]);
        close(told[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << k.what << ": the waiter never queued";
        // True says only that the hand-off was made, not that the listener was accepted: where it
        // goes to another user this holds too, and the waiter still reports 'w'.
        EXPECT_TRUE(handed_as(k.sender, k.one_group, listener, k.raw)) << k.what;
        close(listener);
        EXPECT_EQ(read(told[0], &c, 1), 1) << k.what;
        EXPECT_EQ(c, k.taken ? 'L' : 'w') << k.what;
        waitpid(waiter, nullptr, 0);
        close(ready[0]);
        close(told[0]);
    }
}

TEST(NamedLock, AHandOffPassesOverWaitersWhoGaveUpToTheFirstStillThere)
{
    // Three waiters queued and gave up before the holder let go: the one
    // queued behind them is handed the listener all the same.
    std::string name = testlock();
    int listener = platform::namedlock_listen(name.c_str());
    ASSERT_GE(listener, 0);
    for (int i = 0; i < 3; ++i) {
        int gone = platform::namedlock_queue(name.c_str());
        ASSERT_GE(gone, 0);
        // Giving up is just closing the place. The listener was not told otherwise, so the
        // hand-off has to find out for itself that nobody is there.
        close(gone);
    }
    int place = platform::namedlock_queue(name.c_str());
    ASSERT_GE(place, 0);
    // The waiter is not yet waiting, only queued: what is sent stays in its socket until
    // namedlock_wait reads it, so one thread can play both sides.
    EXPECT_TRUE(platform::namedlock_handoff(listener));
    // The listener sent along is a descriptor of its own, so closing this one doesn't take it from
    // the waiter.
    close(listener);
    int got = -1;
    EXPECT_TRUE(platform::namedlock_wait(name.c_str(), place, 1000, got) ==
                platform::waited::woken);
    EXPECT_GE(got, 0) << "woken without the listener";
    if (got >= 0)
        close(got);
    close(place);
}

TEST(NamedLock, NotInheritedByExecutedPrograms)
{
    std::string name = testlock();
    int fd = -1;
    ASSERT_EQ(platform::namedlock_try(name.c_str(), fd), 0);
    // Looks at the flag instead of running a program: a descriptor marked close-on-exec is closed
    // by the kernel at exec, so a program started by the holder can't keep the lock held.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    platform::namedlock_release(fd);
}

} // namespace
