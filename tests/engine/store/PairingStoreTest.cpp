/*
 * Exercises the pairing store against real files in a temporary folder. ensureIdentity loads the
 * identity or makes one, addDevice and removeDevice read the file again, change it and save it
 * whole, and findDevice and devices answer from the file too. Tests compare the text on disk with
 * what the object returns, feed in hand-written files through the fixture's helpers, and fork
 * children to check locking and replacing when processes share the store or die over it. A
 * recurring rule is that a file which cannot be read properly is left alone, or copied before it
 * is replaced.
 */
#include "engine/store/PairingStore.h"

#include "engine/security/TextEncoding.h"
#include "engine/store/PairingStoreFormat.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brovanelle
{
namespace
{

using test::modeOf;
using test::readText;
using test::writeText;

// A separator at the very end yields no empty last part, so a file ending in a line break gives
// exactly its lines. A device line with an empty name ends in a blank and therefore splits into
// four fields, not five.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

std::string b64(const std::string& text)
{
    return base64UrlEncode(text.data(), text.size());
}

// A save moves a new file over the store, so an unchanged inode proves that none took place.
ino_t inodeOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// Builds a device that depends only on its arguments, so a test can make it again to compare. Tag
// 1 gives an id of fifteen bytes 0x01 and a last byte 0x5B, with a key of 0x02 bytes. The odd last
// byte shows up an id that is cut or shifted.
PairedDevice makeDevice(std::uint8_t tag, std::string name = "Phone", std::int64_t pairedAt = 1700000000)
{
    PairedDevice device;
    device.id.fill(tag);
    device.id[15] = static_cast<std::uint8_t>(tag ^ 0x5A);
    device.key.fill(static_cast<std::uint8_t>(tag + 1));
    device.name = std::move(name);
    device.pairedAt = pairedAt;
    return device;
}

std::string hexOf(const DeviceId& id)
{
    return hexEncode(id.data(), id.size());
}

void expectSameDevices(const std::vector<PairedDevice>& actual, const std::vector<PairedDevice>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_EQ(actual[i].id, expected[i].id) << i;
        EXPECT_EQ(actual[i].name, expected[i].name) << i;
        EXPECT_EQ(actual[i].key, expected[i].key) << i;
        EXPECT_EQ(actual[i].pairedAt, expected[i].pairedAt) << i;
    }
}

class PairingStoreTest : public ::testing::Test
{
protected:
    // Runs once for each suite, so the tests share one generated identity and only read it. The
    // process suite below inherits this and gets an identity of its own in the same static
    // pointer; GoogleTest runs suites one after the other, so the two never overlap.
    static void SetUpTestSuite()
    {
        auto generated = generateIdentity(nullptr);
        ASSERT_TRUE(generated);
        shared = new Identity(*generated);
    }
    static void TearDownTestSuite() { delete shared; }

    void SetUp() override
    {
        // Sends the sealing key, which lives under the user's configuration folder, into the
        // temporary one. The store's path is two folders deep and neither exists yet, so a first
        // run has to create them.
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1), 0);
        path = dir.file("data/Brovanelle/pairing");
    }

    // A file as a version without sealing wrote it: the PEM text itself and keys as hex digits.
    std::string unsealedFile(const std::vector<std::string>& deviceLines, const char* end = "\n") const
    {
        // The line end is a parameter so that files with CR LF can be made as well. The device
        // lines are not checked; tests pass broken ones on purpose.
        std::string text = std::string("brovanelle-pairing 1") + end;
        text += "sender " + hexEncode(shared->serverId.data(), 16) + end;
        text += "key " + b64(shared->keyPem) + end;
        text += "cert " + b64(shared->certPem) + end;
        for (const auto& line : deviceLines)
            text += line + end;
        return text;
    }

    static std::string plainDeviceLine(const PairedDevice& device)
    {
        // After the keyword come the id in 32 hex digits, the key in 64, the time in decimal and
        // the name in base64url. Encoding the name keeps blanks and line breaks in it from
        // splitting the line.
        return "device " + hexOf(device.id) + " " + hexEncode(device.key.data(), 32) + " " +
               std::to_string(device.pairedAt) + " " + b64(device.name);
    }

    void writeStoreFile(const std::string& text) const
    {
        ASSERT_TRUE(platform::createFolders(dir.file("data/Brovanelle")));
        writeText(path, text);
    }

    static Identity* shared;
    test::TempDir dir;
    std::string path;
};
Identity* PairingStoreTest::shared = nullptr;

TEST_F(PairingStoreTest, FirstRunCreatesFoldersLockAndStore)
{
    PairingStore store(path);
    std::string error;
    ASSERT_TRUE(store.ensureIdentity(&error)) << error;

    EXPECT_EQ(modeOf(dir.file("data")), 0700u);
    EXPECT_EQ(modeOf(dir.file("data/Brovanelle")), 0700u);
    // The lock is a file of its own and stays empty. A save replaces the store file, so a lock on
    // the store itself would stay with the old one.
    EXPECT_EQ(readText(path + ".lock"), "");
    EXPECT_EQ(modeOf(path + ".lock"), 0600u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir.file("config/Brovanelle/sealing-key")), 0600u);

    const auto lines = split(readText(path), '\n');
    ASSERT_EQ(lines.size(), 4u) << readText(path);
    EXPECT_EQ(lines[0], "brovanelle-pairing 1");
    EXPECT_EQ(lines[1], "sender " + hexEncode(store.identity.serverId.data(), 16));
    EXPECT_EQ(lines[3], "cert " + b64(store.identity.certPem));
    ASSERT_EQ(lines[2].rfind("key ", 0), 0u);
    const auto sealed = base64UrlDecode(lines[2].substr(4));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("PRIVATE KEY"), std::string::npos);
    std::vector<std::uint8_t> plain;
    ASSERT_EQ(platform::makeUserDataProtection()->unseal(*sealed, plain, nullptr),
              platform::DataProtection::Unsealed::ok);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), store.identity.keyPem);

    PairingStore second(path);
    ASSERT_TRUE(second.ensureIdentity(&error)) << error;
    EXPECT_EQ(second.identity.serverId, store.identity.serverId);
    EXPECT_EQ(second.identity.keyPem, store.identity.keyPem);
    EXPECT_EQ(second.identity.certPem, store.identity.certPem);
    EXPECT_EQ(second.identity.certFingerprint, store.identity.certFingerprint);
}

TEST_F(PairingStoreTest, WritesTheFormatByteForByte)
{
    PairingStore store(path);
    ASSERT_TRUE(store.ensureIdentity(nullptr));
    // The three cover an ordinary name, an empty one with a negative time, and one with a zero
    // byte. That last needs its length given: the four bytes are C3 A9 00 78, and a plain literal
    // would end at the zero.
    const std::vector<PairedDevice> devices = {makeDevice(1, "Anna's phone"), makeDevice(2, "", -5),
                                               makeDevice(3, std::string("\xC3\xA9\0x", 4), 0)};
    for (const auto& device : devices)
        ASSERT_TRUE(store.addDevice(device, nullptr));

    const std::string text = readText(path);
    const auto lines = split(text, '\n');
    ASSERT_EQ(lines.size(), 7u) << text;
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);

    auto protection = platform::makeUserDataProtection();
    // The sealed identity key is copied from the file, as it cannot be predicted; the first-run
    // test checks its content.
    std::string expected = "brovanelle-pairing 1\nsender " + hexEncode(store.identity.serverId.data(), 16) +
                           "\n" + lines[2] + "\ncert " + b64(store.identity.certPem) + "\n";
    for (std::size_t i = 0; i < devices.size(); ++i)
    {
        // The sealed key differs with each save: take it from the file and check that it opens.
        const auto fields = split(lines[4 + i], ' ');
        ASSERT_GE(fields.size(), 4u) << lines[4 + i];
        const auto sealed = base64UrlDecode(fields[2]);
        ASSERT_TRUE(sealed);
        std::vector<std::uint8_t> plain;
        ASSERT_EQ(protection->unseal(*sealed, plain, nullptr), platform::DataProtection::Unsealed::ok);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), devices[i].key.begin(), devices[i].key.end()));
        expected += "device " + hexOf(devices[i].id) + " " + fields[2] + " " +
                    std::to_string(devices[i].pairedAt) + " " + b64(devices[i].name) + "\n";
    }
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find(" -5 \n"), std::string::npos); // empty name: the blank, then the line end

    PairingStore reader(path);
    expectSameDevices(reader.devices(), devices);
}

TEST_F(PairingStoreTest, UnsealedCrLfFileIsReadAndSavedSealed)
{
    PairedDevice upper = makeDevice(0xAB, "Upper");
    PairedDevice empty = makeDevice(0x11, "", 42);
    std::string upperLine = plainDeviceLine(upper);
    for (auto& c : upperLine)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); // id and key in uppercase
    // Uppercasing spoiled the keyword and the base64 name, so only the 97 characters of id, blank
    // and key are kept from position 7, after "device ", and the rest is written again.
    upperLine = "device " + upperLine.substr(7, 32 + 1 + 64) + " 1700000000 " + b64("Upper");
    writeStoreFile(unsealedFile({upperLine, plainDeviceLine(empty)}, "\r\n"));

    PairingStore store(path);
    std::string error;
    ASSERT_TRUE(store.ensureIdentity(&error)) << error;
    EXPECT_EQ(store.identity.serverId, shared->serverId);
    EXPECT_EQ(store.identity.keyPem, shared->keyPem);
    EXPECT_EQ(store.identity.certFingerprint, shared->certFingerprint);
    expectSameDevices(store.devices(), {upper, empty});

    const PairedDevice added = makeDevice(7);
    // The save forced by this addition rewrites the whole file, which is what seals the old lines
    // and drops the carriage returns.
    ASSERT_TRUE(store.addDevice(added, &error)) << error;
    const std::string text = readText(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find(b64(shared->keyPem)), std::string::npos);               // key sealed now
    EXPECT_EQ(text.find(hexEncode(upper.key.data(), 32)), std::string::npos);   // device keys too
    EXPECT_NE(text.find("device " + hexOf(upper.id) + " "), std::string::npos); // id in lowercase

    PairingStore reader(path);
    ASSERT_TRUE(reader.ensureIdentity(nullptr));
    EXPECT_EQ(reader.identity.keyPem, shared->keyPem);
    expectSameDevices(reader.devices(), {upper, empty, added});
}

TEST_F(PairingStoreTest, ReadsDeviceLinesAsTheyCome)
{
    const PairedDevice good = makeDevice(1);
    const std::string id = hexOf(good.id);
    const std::string key = hexEncode(good.key.data(), 32);
    struct Case
    {
        const char* what;
        std::string line;
        bool kept;
        std::int64_t pairedAt;
        std::string name;
    };
    // What a line loses depends on the field. A time or name that cannot be read falls back to 0
    // or to empty and the phone stays; a bad id or key drops the line, as no phone could be
    // recognised by it. "12x" gives 0 and not 12, and 9223372036854775808 is one more than a
    // signed 64-bit number holds, so it gives 0 too.
    const Case cases[] = {
        {"plain", plainDeviceLine(good), true, good.pairedAt, good.name},
        {"empty name", "device " + id + " " + key + " 5 ", true, 5, ""},
        {"name that does not decode", "device " + id + " " + key + " 5 *", true, 5, ""},
        {"negative time", "device " + id + " " + key + " -9223372036854775808 " + b64("n"), true, INT64_MIN,
         "n"},
        {"time not decimal", "device " + id + " " + key + " 12x " + b64("n"), true, 0, "n"},
        {"time too large", "device " + id + " " + key + " 9223372036854775808 " + b64("n"), true, 0, "n"},
        {"id of 31 digits", "device " + id.substr(1) + " " + key + " 5 " + b64("n"), false, 0, ""},
        {"id not hex", "device " + id.substr(1) + "g " + key + " 5 " + b64("n"), false, 0, ""},
        {"key of 63 digits", "device " + id + " " + key.substr(1) + " 5 " + b64("n"), false, 0, ""},
        {"key sealed by nobody", "device " + id + " " + b64(std::string(48, 'k')) + " 5 " + b64("n"), false,
         0, ""},
        {"key missing", "device " + id, false, 0, ""},
        {"keyword in other case", "Device " + id + " " + key + " 5 " + b64("n"), false, 0, ""},
    };
    for (const auto& c : cases)
    {
        // The line is followed by a good one, which must survive whatever the line holds.
        const PairedDevice after = makeDevice(9, "After");
        StoreContents contents;
        auto protection = platform::makeUserDataProtection();
        std::string error;
        ASSERT_TRUE(parseStoreText(unsealedFile({c.line, "unknown words here", plainDeviceLine(after)}),
                                   *protection, contents, &error))
            << c.what << error;
        ASSERT_EQ(contents.devices.size(), c.kept ? 2u : 1u) << c.what;
        expectSameDevices({contents.devices.back()}, {after});
        if (c.kept)
        {
            EXPECT_EQ(contents.devices[0].id, good.id) << c.what;
            EXPECT_EQ(contents.devices[0].key, good.key) << c.what;
            EXPECT_EQ(contents.devices[0].pairedAt, c.pairedAt) << c.what;
            EXPECT_EQ(contents.devices[0].name, c.name) << c.what;
        }
    }
}

TEST_F(PairingStoreTest, DroppedAndUnknownLinesAreGoneAfterTheNextSave)
{
    const PairedDevice good = makeDevice(1);
    writeStoreFile(unsealedFile({"device " + hexOf(good.id).substr(1) + " " + hexEncode(good.key.data(), 32) +
                                     " 5 " + b64("short id"),
                                 "colour blue", plainDeviceLine(good)}));
    PairingStore store(path);
    ASSERT_TRUE(store.ensureIdentity(nullptr));
    ASSERT_TRUE(store.addDevice(makeDevice(2), nullptr));
    const std::string text = readText(path);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    // Four lines for the identity part and two for the phones; the short id's line is gone as
    // well.
    EXPECT_EQ(split(text, '\n').size(), 6u) << text;
    expectSameDevices(store.devices(), {good, makeDevice(2)});
}

TEST_F(PairingStoreTest, HeaderVariants)
{
    struct Case
    {
        std::string head;
        bool accepted;
    };
    // The header is read as a word and a number with white space between them, so "01" and a line
    // break pass. In the file with the bare word, the next word is "sender", which is no number.
    const Case cases[] = {
        {"brovanelle-pairing 1\n", true},
        {"brovanelle-pairing 01\n", true},
        {"brovanelle-pairing\n1\n", true},
        {"brovanelle-pairing 2\n", false},
        {"Brovanelle-pairing 1\n", false},
        {"brovanelle-pairing\n", false},
        {"", false},
        {"brovanelle-pairing 1x\n", false},
    };
    const std::string rest = unsealedFile({}).substr(std::string("brovanelle-pairing 1\n").size());
    for (const auto& c : cases)
    {
        // The empty case is a file with nothing in it, not the other lines without their header.
        const std::string text = c.head.empty() ? std::string() : c.head + rest;
        writeStoreFile(text);
        PairingStore store(path);
        std::string error;
        EXPECT_EQ(store.ensureIdentity(&error), c.accepted) << c.head;
        if (c.accepted)
            EXPECT_EQ(store.identity.serverId, shared->serverId) << c.head;
        else
        {
            EXPECT_EQ(error, "unrecognised pairing store format") << c.head;
            EXPECT_EQ(readText(path), text) << c.head; // untouched
        }
    }
}

TEST_F(PairingStoreTest, MissingIdentityIsReplacedAndItsPhonesDropped)
{
    const std::string phone = plainDeviceLine(makeDevice(1));
    const std::string head = "brovanelle-pairing 1\nsender " + hexEncode(shared->serverId.data(), 16) + "\n";
    struct Case
    {
        const char* what;
        std::string text;
    };
    // "*" is not in the base64url alphabet, so it makes a value undecodable at either end. In each
    // case one half of the identity is missing or unusable, and the phone line, though sound, goes
    // with it.
    const Case cases[] = {
        {"no cert line", head + "key " + b64(shared->keyPem) + "\n" + phone + "\n"},
        {"no key line", head + "cert " + b64(shared->certPem) + "\n" + phone + "\n"},
        {"key does not decode",
         head + "key *" + b64(shared->keyPem) + "\ncert " + b64(shared->certPem) + "\n" + phone + "\n"},
        {"cert does not decode",
         head + "key " + b64(shared->keyPem) + "\ncert " + b64(shared->certPem) + "*\n" + phone + "\n"},
        {"key sealed by another account", head + "key " +
                                              b64(std::string("BVS\x01", 4) + std::string(60, 'z')) +
                                              "\ncert " + b64(shared->certPem) + "\n" + phone + "\n"},
    };
    // Runs on across the cases, which share one folder: the copies end in -1 to -5, each new one
    // taking the next number.
    int copies = 0;
    for (const auto& c : cases)
    {
        writeStoreFile(c.text);
        PairingStore store(path);
        std::string error;
        std::string keptAs;
        ASSERT_TRUE(store.ensureIdentity(&error, &keptAs)) << c.what << ": " << error;
        EXPECT_NE(store.identity.serverId, shared->serverId) << c.what;
        EXPECT_TRUE(store.devices().empty()) << c.what;
        EXPECT_EQ(readText(path).find("device"), std::string::npos) << c.what;
        // The replaced file is kept as it was, under a name of its own.
        EXPECT_EQ(keptAs, path + ".damaged-" + std::to_string(++copies)) << c.what;
        EXPECT_EQ(readText(keptAs), c.text) << c.what;
        EXPECT_EQ(modeOf(keptAs), 0600u) << c.what;
    }
    // No later copy took the place of an earlier one.
    for (int i = 0; i < copies; ++i)
        EXPECT_EQ(readText(path + ".damaged-" + std::to_string(i + 1)), cases[i].text) << cases[i].what;

    // A store that is simply not there yet leaves nothing to keep.
    const std::string fresh = dir.file("data/Brovanelle/fresh");
    std::string keptAs;
    ASSERT_TRUE(PairingStore(fresh).ensureIdentity(nullptr, &keptAs));
    EXPECT_TRUE(keptAs.empty());
}

TEST_F(PairingStoreTest, ADamagedStoreThatCannotBeKeptIsNotReplaced)
{
    // A file name so long that the store, its lock and its temporary file fit the file system's limit of
    // 255 bytes, and no copy's name does.
    path = dir.file("data/Brovanelle/" + std::string(250, 'p'));
    // The name of 250 bytes makes 255 with ".lock" and 254 with ".tmp", but 260 with ".damaged-1".
    // The text itself has an identity that does not decode, so the store wants to replace it and
    // has to keep a copy first.
    const std::string text = "brovanelle-pairing 1\nkey *\ncert *\n" + plainDeviceLine(makeDevice(1)) + "\n";
    writeStoreFile(text);
    std::string error;
    std::string keptAs;
    EXPECT_FALSE(PairingStore(path).ensureIdentity(&error, &keptAs));
    EXPECT_EQ(error, "cannot keep a copy of " + path);
    EXPECT_TRUE(keptAs.empty());
    EXPECT_EQ(readText(path), text);
}

TEST_F(PairingStoreTest, CertificateThatDoesNotParseLeavesTheFileAlone)
{
    // Both values decode, and the certificate even has its PEM frame, but its content is no
    // certificate. That counts as an error and not as a missing identity, so no new one is written
    // over the file.
    const std::string text = "brovanelle-pairing 1\nsender 00\nkey " + b64(shared->keyPem) + "\ncert " +
                             b64("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n") + "\n";
    writeStoreFile(text);
    PairingStore store(path);
    std::string error;
    EXPECT_FALSE(store.ensureIdentity(&error));
    EXPECT_EQ(error.rfind("reading the certificate failed", 0), 0u) << error;
    EXPECT_EQ(readText(path), text);
}

TEST_F(PairingStoreTest, AddReplacesInPlaceAndRemoveTakesEveryCopy)
{
    PairingStore store(path);
    ASSERT_TRUE(store.ensureIdentity(nullptr));
    ASSERT_TRUE(store.addDevice(makeDevice(1), nullptr));
    ASSERT_TRUE(store.addDevice(makeDevice(2), nullptr));
    ASSERT_TRUE(store.addDevice(makeDevice(3), nullptr));
    // Same id as the second device with another name, time and key: the new record takes the old
    // one's place in the middle and is not added at the end.
    PairedDevice renamed = makeDevice(2, "Renamed", 99);
    renamed.key.fill(0xCC);
    ASSERT_TRUE(store.addDevice(renamed, nullptr));
    expectSameDevices(store.devices(), {makeDevice(1), renamed, makeDevice(3)});
    ASSERT_TRUE(store.findDevice(renamed.id));
    EXPECT_EQ(store.findDevice(renamed.id)->name, "Renamed");
    EXPECT_FALSE(store.findDevice(makeDevice(4).id));

    // Absent: true, and the file is not rewritten.
    const ino_t before = inodeOf(path);
    EXPECT_TRUE(store.removeDevice(makeDevice(4).id, nullptr));
    EXPECT_EQ(inodeOf(path), before);

    // A hand-made file holding one id twice.
    writeStoreFile(unsealedFile({plainDeviceLine(makeDevice(1)), plainDeviceLine(makeDevice(5)),
                                 plainDeviceLine(makeDevice(1, "again"))}));
    // The store was loaded before the file was rewritten by hand, so this works only because
    // removal reads the file again. Both records with the id go, the first and the last.
    EXPECT_TRUE(store.removeDevice(makeDevice(1).id, nullptr));
    expectSameDevices(PairingStore(path).devices(), {makeDevice(5)});
}

TEST_F(PairingStoreTest, AnotherInstanceSeesChangesAtOnce)
{
    PairingStore engine(path);
    ASSERT_TRUE(engine.ensureIdentity(nullptr));
    {
        // A separate object that tells the first one nothing. The first can find the phone only by
        // looking at the file again.
        PairingStore panel(path);
        ASSERT_TRUE(panel.addDevice(makeDevice(1), nullptr));
    }
    EXPECT_TRUE(engine.findDevice(makeDevice(1).id));
    PairingStore(path).removeDevice(makeDevice(1).id, nullptr);
    EXPECT_FALSE(engine.findDevice(makeDevice(1).id));
}

// A failed read must never be followed by a save of what the object happens to hold.
TEST_F(PairingStoreTest, FailedReadsNeverOverwriteTheFile)
{
    PairingStore store(path);
    ASSERT_TRUE(store.ensureIdentity(nullptr));
    ASSERT_TRUE(store.addDevice(makeDevice(1), nullptr));

    struct Case
    {
        const char* what;
        std::function<void()> damage; // makes the next read fail
        std::function<void()> repair;
        const char* error;
    };
    const std::string sealingKey = dir.file("config/Brovanelle/sealing-key");
    const std::string keyCopy = dir.file("sealing-key-copy");
    const std::string newer = "brovanelle-pairing 2\nwhatever a later version writes\n";
    const std::string saved = readText(path);
    const Case cases[] = {
        {"a newer format", [&] { writeText(path, newer); }, [&] { writeText(path, saved); },
         "unrecognised pairing store format"},
        {"sealing key unreadable",
         [&]
         {
             // A folder in the key's place makes the read fail even for root, whom permission bits
             // would not stop. The real key is moved aside and not deleted, since the saved file
             // can be opened with no other.
             ASSERT_EQ(rename(sealingKey.c_str(), keyCopy.c_str()), 0);
             ASSERT_EQ(mkdir(sealingKey.c_str(), 0700), 0);
         },
         [&]
         {
             ASSERT_EQ(rmdir(sealingKey.c_str()), 0);
             ASSERT_EQ(rename(keyCopy.c_str(), sealingKey.c_str()), 0);
         },
         nullptr},
    };
    for (const auto& c : cases)
    {
        c.damage();
        // Read after the damage, because the first case changes the store file itself.
        const std::string before = readText(path);
        std::string error;
        EXPECT_FALSE(store.addDevice(makeDevice(2), &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        if (c.error != nullptr)
        {
            EXPECT_EQ(error, c.error) << c.what;
        }
        error.clear();
        EXPECT_FALSE(store.removeDevice(makeDevice(1).id, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        PairingStore fresh(path);
        EXPECT_FALSE(fresh.ensureIdentity(nullptr)) << c.what; // no new identity over the phones
        EXPECT_EQ(readText(path), before) << c.what;
        c.repair();
    }
    expectSameDevices(PairingStore(path).devices(), {makeDevice(1)});

    // A file without an identity: adding would save the phone under no identity, removing would
    // write back what this object held before.
    writeText(path, "brovanelle-pairing 1\n" + plainDeviceLine(makeDevice(3)) + "\n");
    const std::string noIdentity = readText(path);
    std::string error;
    EXPECT_FALSE(store.addDevice(makeDevice(2), &error));
    EXPECT_EQ(error, "no identity in " + path);
    EXPECT_FALSE(store.removeDevice(makeDevice(3).id, nullptr));
    EXPECT_EQ(readText(path), noIdentity);
}

TEST_F(PairingStoreTest, ReportsFilesThatCannotBeWritten)
{
    PairingStore store(path);
    ASSERT_TRUE(store.ensureIdentity(nullptr));
    const std::string before = readText(path);

    // The save writes to this name first, so a folder there stops it before the store is touched.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(store.addDevice(makeDevice(1), &error));
    EXPECT_EQ(error, "cannot write " + path + ".tmp");
    EXPECT_EQ(readText(path), before);
    ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);

    // A store that exists but cannot be read is not a missing one: no new identity is written over it.
    const std::string unreadable = dir.file("unreadable/pairing");
    ASSERT_TRUE(platform::createFolders(unreadable));
    EXPECT_FALSE(PairingStore(unreadable).ensureIdentity(&error));
    EXPECT_EQ(error, "cannot read " + unreadable);

    // The store's folder is a file: the lock file cannot be opened.
    writeText(dir.file("blocked"), "");
    PairingStore blocked(dir.file("blocked/pairing"));
    EXPECT_FALSE(blocked.ensureIdentity(&error));
    EXPECT_EQ(error, "cannot open " + dir.file("blocked/pairing.lock"));
    // The lock cannot be had, so no call goes on: reads come back empty and changes return false.
    EXPECT_TRUE(blocked.devices().empty());
    EXPECT_FALSE(blocked.findDevice(makeDevice(1).id));
    EXPECT_FALSE(blocked.addDevice(makeDevice(1), nullptr));
    EXPECT_FALSE(blocked.removeDevice(makeDevice(1).id, nullptr));
}

TEST_F(PairingStoreTest, DefaultPathIsInTheUserDataFolder)
{
    EXPECT_EQ(PairingStore::defaultPath(), dir.file("config") + "/Brovanelle/pairing");
}

// Sharing between processes. Each child is a separate process with its own store object; the parent
// only waits for them.
class PairingStoreProcessTest : public PairingStoreTest
{
protected:
    // Reaps the child and checks how it ended: killed by SIGKILL if that was expected, otherwise a
    // normal exit with code 0. A child cannot report through GoogleTest, as its failures stay in
    // its own copy of the process, so the exit code carries the result.
    static void waitFor(pid_t pid, bool killed = false)
    {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (killed)
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
};

TEST_F(PairingStoreProcessTest, TwoProcessesAddingAtOnceKeepEveryPhone)
{
    // The identity exists before the fork, so the children compete only over adding phones.
    ASSERT_TRUE(PairingStore(path).ensureIdentity(nullptr));
    constexpr int perChild = 25;
    pid_t children[2];
    for (int child = 0; child < 2; ++child)
    {
        children[child] = fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0)
        {
            PairingStore store(path);
            bool ok = store.ensureIdentity(nullptr);
            // The tags are 0 to 24 in one child and 100 to 124 in the other, so no phone replaces
            // another and 50 must remain. If a save were built on a copy read before the other
            // process's last save, that one's phone would be missing.
            for (int i = 0; i < perChild && ok; ++i)
                ok = store.addDevice(makeDevice(static_cast<std::uint8_t>(child * 100 + i)), nullptr);
            // _exit skips destructors and exit handlers; a normal return would take the child on
            // through the fixture's clean-up and the rest of the test run.
            _exit(ok ? 0 : 1);
        }
    }
    for (const pid_t pid : children)
        waitFor(pid);
    const auto devices = PairingStore(path).devices();
    EXPECT_EQ(devices.size(), 2u * perChild);
    for (int child = 0; child < 2; ++child)
        for (int i = 0; i < perChild; ++i)
            EXPECT_TRUE(
                PairingStore(path).findDevice(makeDevice(static_cast<std::uint8_t>(child * 100 + i)).id));
}

TEST_F(PairingStoreProcessTest, KilledHolderReleasesTheLock)
{
    ASSERT_TRUE(PairingStore(path).ensureIdentity(nullptr));
    // The child writes a byte once it has tried the lock, so the parent's read blocks until then
    // and no sleep is needed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        platform::FileLock lock;
        const char byte = lock.lock(path + ".lock") ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    // flock belongs to the open file description, so the parent opens the file itself. With
    // LOCK_NB the attempt fails at once instead of waiting for the child.
    const int probe = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0); // held by the child
    close(probe);

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    waitFor(pid, true);
    close(ready[0]);
    close(ready[1]);
    // Adding needs the same lock. The kernel dropped it when the killed child's descriptor was
    // closed, so this does not wait.
    EXPECT_TRUE(PairingStore(path).addDevice(makeDevice(1), nullptr));
}

TEST_F(PairingStoreProcessTest, ProcessKilledInsideASaveLeavesTheOldFile)
{
    PairingStore store(path);
    ASSERT_TRUE(store.ensureIdentity(nullptr));
    ASSERT_TRUE(store.addDevice(makeDevice(1), nullptr));
    const std::string before = readText(path);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Dies with the new file complete on the disk, before it is moved over the store.
        platform::beforeReplaceHook = [](const std::string&) { raise(SIGKILL); };
        // The hook was set after the fork and so exists only in the child; the parent's later save
        // runs normally. Code 3 is reached only if the hook never fired, and waitFor then fails
        // because the child was not killed.
        PairingStore(path).addDevice(makeDevice(2), nullptr);
        _exit(3);
    }
    waitFor(pid, true);

    EXPECT_EQ(readText(path), before);
    // The unfinished save, complete on the disk and never moved into place: it holds both phones.
    struct stat leftover = {};
    ASSERT_EQ(stat((path + ".tmp").c_str(), &leftover), 0) << "no leftover " << path << ".tmp";
    EXPECT_NE(readText(path + ".tmp"), before);
    // The leftover opens as a store of its own because the sealing key belongs to the user and not
    // to one file.
    expectSameDevices(PairingStore(path + ".tmp").devices(), {makeDevice(1), makeDevice(2)});
    expectSameDevices(PairingStore(path).devices(), {makeDevice(1)});
    // The lock died with the process; the next save truncates the leftover.
    ASSERT_TRUE(store.addDevice(makeDevice(3), nullptr));
    // Phone 2 is absent: the leftover is never read back as the store's content.
    expectSameDevices(PairingStore(path).devices(), {makeDevice(1), makeDevice(3)});
}

} // namespace
} // namespace brovanelle
