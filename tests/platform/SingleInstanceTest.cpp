#include "platform/SingleInstance.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brovanelle::platform
{
namespace
{

using Claim = SingleInstance::Claim;

// One user's session: its own runtime folder, made the way a login manager makes it.
struct Session
{
    explicit Session(const test::TempDir& dir, const std::string& user) : runtime(dir.file(user + "-runtime"))
    {
        std::filesystem::create_directory(runtime);
        chmod(runtime.c_str(), 0700);
    }
    void enter() const { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); }
    std::string socketPath() const { return runtime + "/brovanelle/instance.socket"; }

    std::string runtime;
};

// A launch of the program: claims the instance and counts the requests to show the window.
struct Launch
{
    Claim start()
    {
        return instance->claim(
            [this]
            {
                showThread = std::this_thread::get_id();
                ++shows;
            },
            &error);
    }

    std::unique_ptr<SingleInstance> instance = makeSingleInstance("brovanelle");
    std::atomic<int> shows{0};
    std::thread::id showThread;
    std::string error;
};

// A raw client of the instance socket: connects and optionally sends a request.
int connectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a request without dying of SIGPIPE: false only when the bytes could not go because the other end
// had already hung up.
bool sendRequest(int fd, const char* text)
{
    const std::size_t size = std::strlen(text);
    return ::send(fd, text, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// What the other end sends until it closes the connection.
std::string readToEnd(int fd)
{
    std::string text;
    char buffer[64];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// An instance of the session as one that has begun to quit looks to a later launch: it holds the claim
// and answers each request (or, with an empty answer, hangs up without a word, as one whose socket
// closes with the launch still waiting on it), until `end`.
class QuittingInstance
{
public:
    // The first request gets `reply`, every later one `laterReply`.
    QuittingInstance(const Session& session, std::string reply, std::string laterReply)
        : firstAnswer(std::move(reply)), answer(std::move(laterReply))
    {
        const std::string folder = session.runtime + "/brovanelle";
        mkdir(folder.c_str(), 0700);
        lockFd = open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        locked = lockFd >= 0 && flock(lockFd, LOCK_EX) == 0;
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, session.socketPath().c_str(), sizeof(address.sun_path) - 1);
        listening = bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::listen(listenFd, 8) == 0;
        server = std::thread([this] { serve(); });
        socketPath = session.socketPath();
    }
    ~QuittingInstance() { end(); }

    bool running() const { return locked && listening; }
    int answered() const { return requests; }

    // Gone, as the quit's end leaves it: no socket, and the claim free.
    void end()
    {
        if (listenFd < 0)
            return;
        shutdown(listenFd, SHUT_RDWR); // wakes the accept
        server.join();
        close(listenFd);
        listenFd = -1;
        unlink(socketPath.c_str());
        close(lockFd);
    }

private:
    void serve()
    {
        for (;;)
        {
            const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            const std::string& reply = requests == 0 ? firstAnswer : answer;
            char request[16] = {};
            if (read(client, request, sizeof(request) - 1) > 0 && !reply.empty())
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
            ++requests;
        }
    }

    const std::string firstAnswer;
    const std::string answer;
    std::string socketPath;
    int lockFd = -1;
    int listenFd = -1;
    bool locked = false;
    bool listening = false;
    std::atomic<int> requests{0};
    std::thread server;
};

class SingleInstanceTest : public ::testing::Test
{
protected:
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    test::TempDir dir;
    Session session{dir, "ann"};
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverToTheRunningInstance)
{
    session.enter();
    Launch first;
    ASSERT_EQ(first.start(), Claim::primary) << first.error;
    EXPECT_EQ(test::modeOf(session.runtime + "/brovanelle"), 0700u);
    EXPECT_EQ(test::modeOf(session.socketPath()), 0600u);

    for (int launch = 1; launch <= 2; ++launch)
    {
        Launch later;
        EXPECT_EQ(later.start(), Claim::handedOver) << later.error;
        EXPECT_EQ(later.shows, 0);
        // The answer comes after the request was passed on, so the count is already up.
        EXPECT_EQ(first.shows, launch);
    }
    EXPECT_NE(first.showThread, std::this_thread::get_id());
}

TEST_F(SingleInstanceTest, NextLaunchAfterTheInstanceEndedRunsOnItsOwn)
{
    session.enter();
    {
        Launch first;
        ASSERT_EQ(first.start(), Claim::primary);
    }
    EXPECT_FALSE(std::filesystem::exists(session.socketPath()));
    Launch next;
    EXPECT_EQ(next.start(), Claim::primary) << next.error;
}

TEST_F(SingleInstanceTest, SocketOfAnInstanceThatDiedDoesNotBlockANewStart)
{
    session.enter();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        Launch crashed;
        _exit(crashed.start() == Claim::primary ? 0 : 1); // no destructor: socket and lock file stay
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(session.socketPath()));

    Launch next;
    EXPECT_EQ(next.start(), Claim::primary) << next.error;
    Launch later;
    EXPECT_EQ(later.start(), Claim::handedOver) << later.error;
    EXPECT_EQ(next.shows, 1);
}

TEST_F(SingleInstanceTest, AnInstanceThatQuitsTakesNoMoreRequests)
{
    session.enter();
    Launch first;
    ASSERT_EQ(first.start(), Claim::primary) << first.error;
    first.instance->stopTakingRequests();
    first.instance->stopTakingRequests(); // once more, as a second signal would

    const int fd = connectTo(session.socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRequest(fd, "show\n"));
    EXPECT_EQ(readToEnd(fd), "quitting\n");
    close(fd);
    EXPECT_EQ(first.shows, 0) << "a window about to go was asked to show";
}

// A launch during a quit neither gives up nor hands over to the program that is ending: it waits for the
// claim, then runs on its own. A program on its way out may also stop answering, or answer nonsense,
// before it has gone.
TEST_F(SingleInstanceTest, ALaunchDuringAQuitWaitsAndThenRunsOnItsOwn)
{
    session.enter();
    struct Answers
    {
        const char* first;
        const char* then;
    };
    for (const auto [first, then] :
         {Answers{"quitting\n", "quitting\n"}, Answers{"", ""}, Answers{"quitting\n", "garbled\n"}})
    {
        const std::string answer = std::string(first) + " then " + then;
        QuittingInstance quitting(session, first, then);
        ASSERT_TRUE(quitting.running());
        Launch later;
        auto claimed = std::async(std::launch::async, [&] { return later.start(); });
        // Asked again and again: it is waiting, not done.
        ASSERT_TRUE(test::eventually([&] { return quitting.answered() >= 2; }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(1)))
            << '"' << answer << '"';
        EXPECT_EQ(claimed.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << '"' << answer << '"';
        quitting.end();
        EXPECT_EQ(claimed.get(), Claim::primary) << '"' << answer << "\": " << later.error;
        EXPECT_EQ(later.shows, 0);
    }
}

TEST_F(SingleInstanceTest, AQuitThatDoesNotEndIsWaitedForOnlyAFewSeconds)
{
    session.enter();
    QuittingInstance quitting(session, "quitting\n", "quitting\n");
    ASSERT_TRUE(quitting.running());
    Launch later;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(later.start(), Claim::anotherRuns);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_NE(later.error.find("quitting"), std::string::npos) << later.error;
    EXPECT_GE(waited, std::chrono::seconds(4)) << "gave up on a quit that might still end";
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(SingleInstanceTest, TwoUsersRunSideBySide)
{
    const Session other(dir, "bob");
    session.enter();
    Launch ann;
    ASSERT_EQ(ann.start(), Claim::primary);
    other.enter();
    Launch bob;
    ASSERT_EQ(bob.start(), Claim::primary) << bob.error;

    Launch bobAgain;
    EXPECT_EQ(bobAgain.start(), Claim::handedOver);
    EXPECT_EQ(bob.shows, 1);
    EXPECT_EQ(ann.shows, 0);
}

TEST_F(SingleInstanceTest, ASilentOrWrongClientDoesNotStopLaterLaunches)
{
    session.enter();
    Launch first;
    ASSERT_EQ(first.start(), Claim::primary);

    const int wrong = connectTo(session.socketPath());
    ASSERT_GE(wrong, 0);
    ASSERT_TRUE(sendRequest(wrong, "quit\n"));
    EXPECT_EQ(readToEnd(wrong), ""); // closed without an answer
    close(wrong);

    const int silent = connectTo(session.socketPath());
    ASSERT_GE(silent, 0);
    Launch later;
    EXPECT_EQ(later.start(), Claim::handedOver) << later.error;
    close(silent);
    EXPECT_EQ(first.shows, 1);
}

TEST_F(SingleInstanceTest, ReportsARuntimeFolderItCannotUse)
{
    const struct
    {
        const char* description;
        std::string runtime;
    } cases[] = {
        {"a file in place of the folder", dir.file("file-runtime")},
        {"too long for a socket path", dir.file(std::string(120, 'r'))},
    };
    std::filesystem::create_directories(dir.file("file-runtime"));
    test::writeText(dir.file("file-runtime/brovanelle"), "x");
    std::filesystem::create_directories(dir.file(std::string(120, 'r')));
    for (const auto& c : cases)
    {
        setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
        Launch launch;
        EXPECT_EQ(launch.start(), Claim::unavailable) << c.description;
        EXPECT_FALSE(launch.error.empty()) << c.description;
    }
}

TEST_F(SingleInstanceTest, LoosenedFolderIsMadePrivateAgain)
{
    session.enter();
    std::filesystem::create_directory(session.runtime + "/brovanelle");
    ASSERT_EQ(chmod((session.runtime + "/brovanelle").c_str(), 0777), 0);
    Launch first;
    ASSERT_EQ(first.start(), Claim::primary) << first.error;
    EXPECT_EQ(test::modeOf(session.runtime + "/brovanelle"), 0700u);
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderUsesAPrivateFolderInTmp)
{
    unsetenv("XDG_RUNTIME_DIR");
    // A name of this test process's own: test runs of other builds use /tmp at the same time.
    const std::string name = "brovanelle-test-" + std::to_string(getpid());
    const std::string folder = "/tmp/" + name + "-" + std::to_string(geteuid());
    std::filesystem::remove_all(folder);
    {
        auto instance = makeSingleInstance(name);
        std::string error;
        ASSERT_EQ(instance->claim([] {}, &error), Claim::primary) << error;
        EXPECT_EQ(test::modeOf(folder), 0700u);
        EXPECT_TRUE(std::filesystem::exists(folder + "/instance.socket"));
    }
    std::filesystem::remove_all(folder);
}

// Another account, played by a child process that drops to the "nobody" user: its instance is
// neither reachable through its folder nor answers a process of another user.
TEST_F(SingleInstanceTest, AnotherUsersInstanceIsNeitherUsedNorAnswers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to play a second user";
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const Session other(dir, "nobody");
    ASSERT_EQ(chown(other.runtime.c_str(), nobody, nobody), 0);

    int ready[2];
    int finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(ready[0]);
        close(finish[1]);
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(2);
        other.enter();
        Launch theirs;
        const char started = theirs.start() == Claim::primary ? 'p' : 'x';
        if (write(ready[1], &started, 1) != 1)
            _exit(3);
        char ignored;
        if (read(finish[0], &ignored, 1) != 1)
            _exit(4);
        _exit(theirs.shows == 0 ? 0 : 1);
    }
    // Only the child writes `ready` and reads `finish`: should it die, the reads below end instead of
    // waiting for ever.
    close(ready[1]);
    close(finish[0]);
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1);
    ASSERT_EQ(started, 'p');

    // This user's launch does not take a folder of another user for its own.
    other.enter();
    Launch mine;
    EXPECT_EQ(mine.start(), Claim::unavailable);
    EXPECT_NE(mine.error.find("not a folder of this user"), std::string::npos) << mine.error;

    // Even reaching the socket (root may), the request gets no answer: the other instance may hang up
    // before the request is even written.
    const int fd = connectTo(other.socketPath());
    ASSERT_GE(fd, 0);
    sendRequest(fd, "show\n");
    EXPECT_EQ(readToEnd(fd), "");
    close(fd);

    EXPECT_EQ(write(finish[1], "q", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's instance showed itself";
    close(ready[0]);
    close(finish[1]);
}

} // namespace
} // namespace brovanelle::platform
