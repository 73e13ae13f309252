/*
 * Keeps this computer's identity and its paired phones in one file that several instances may
 * share. An operation takes the locks, reads the file afresh, works on the list in memory and, if
 * it changed something, replaces the file before letting go, so that phones added by another
 * instance are not lost. The identity behaves differently from the list: once one is held in
 * memory, later reads keep it and refresh only the phones.
 */
#include "engine/store/PairingStore.h"

#include "engine/store/PairingStoreFormat.h"
#include "platform/DataProtection.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "platform/SystemInfo.h"

#include <algorithm>

namespace brovanelle
{

namespace
{
// Null means the caller wants no text. ensureIdentity also uses this to hand out the path of the
// kept copy.
void setError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}
} // namespace

PairingStore::PairingStore(std::string storePath)
    : path(std::move(storePath)), protection(platform::makeUserDataProtection())
{
}

PairingStore::~PairingStore() = default;

std::string PairingStore::defaultPath()
{
    const std::string folder = platform::userDataFolder();
    // Without a user data folder the store lands under the working directory, as
    // ./Brovanelle/pairing.
    return (folder.empty() ? std::string("./Brovanelle") : folder) + "/pairing";
}

// The mutex holds off other threads of this process, the lock file other instances. `body` runs
// with both held, so it must not call a method that locks again: the mutex is not recursive. If
// the lock file cannot be opened, `body` does not run and the result is false; otherwise the
// result is that of `body`, which sets its own error text.
bool PairingStore::withStoreLock(const std::function<bool()>& body, std::string* error)
{
    std::lock_guard<std::mutex> guard(mutex);
    // A failure here shows as the lock file not opening.
    platform::createFolders(platform::parentFolder(path), 0700);
    // The lock is a file of its own because writeStore replaces the store file itself.
    const std::string lockPath = path + ".lock";
    platform::FileLock lock;
    if (!lock.lock(lockPath))
    {
        setError(error, "cannot open " + lockPath);
        return false;
    }
    return body();
}

// Call with the store lock held. Memory changes only on `ok`; each other outcome leaves the
// identity and the list as they were. Text that does not parse is `failed`, while text that parses
// but lacks the key or the certificate is `noIdentity`, and only the latter lets ensureIdentity
// replace the file.
PairingStore::ReadOutcome PairingStore::readStore(std::string* error)
{
    std::string text;
    switch (platform::readWholeFile(path, text))
    {
        case platform::ReadResult::ok:
            break;
        case platform::ReadResult::missing:
            return ReadOutcome::noFile;
        case platform::ReadResult::failed:
            setError(error, "cannot read " + path);
            return ReadOutcome::failed;
    }

    StoreContents contents;
    const bool parsed = parseStoreText(text, *protection, contents, error);
    // Cleared before the result is tested, so that the failure path clears it too.
    std::fill(text.begin(), text.end(), '\0');
    if (!parsed)
        return ReadOutcome::failed;
    if (contents.keyPem.empty() || contents.certPem.empty())
        return ReadOutcome::noIdentity;

    // An identity already held wins over the file's, so it does not change under a TLS context
    // made from it.
    if (!holdsIdentity())
    {
        Identity found;
        found.serverId = contents.serverId;
        found.keyPem = std::move(contents.keyPem);
        found.certPem = std::move(contents.certPem);
        // Checked on a local object first: a certificate that cannot be read leaves no half-filled
        // identity behind.
        if (!found.readCertificate(error))
            return ReadOutcome::failed;
        identity = std::move(found);
    }
    deviceList = std::move(contents.devices);
    return ReadOutcome::ok;
}

// Call with the store lock held, after a read whose outcome allows writing: the whole file is
// replaced by what memory holds, so a stale list would erase phones.
bool PairingStore::writeStore(std::string* error)
{
    const std::string temporaryPath = path + ".tmp";
    StoreContents contents;
    contents.serverId = identity.serverId;
    contents.keyPem = identity.keyPem;
    contents.certPem = identity.certPem;
    contents.devices = deviceList;
    std::string text;
    // The formatter's own error text is not asked for; the caller gets the general message below.
    if (!formatStoreText(contents, *protection, text, nullptr))
    {
        setError(error, "cannot write " + temporaryPath);
        return false;
    }
    switch (platform::replaceFileContent(path, temporaryPath, text))
    {
        case platform::ReplaceResult::ok:
            return true;
        case platform::ReplaceResult::writeFailed:
            setError(error, "cannot write " + temporaryPath);
            return false;
        case platform::ReplaceResult::replaceFailed:
            setError(error, "cannot save " + path);
            return false;
    }
    return false;
}

// Returns the path of the copy, or an empty string with `error` set. The store file itself stays
// in place.
std::string PairingStore::keepDamagedCopy(std::string* error)
{
    std::string text;
    if (platform::readWholeFile(path, text) != platform::ReadResult::ok)
    {
        setError(error, "cannot read " + path);
        return {};
    }
    std::string kept;
    // Takes the first free number: with .damaged-1 and .damaged-2 present, the copy becomes
    // .damaged-3. A real failure ends the search at once, and so does running out of the 1000
    // names.
    for (int n = 1; n <= 1000 && kept.empty(); ++n)
    {
        const std::string candidate = path + ".damaged-" + std::to_string(n);
        const platform::CreateResult result = platform::createNewFile(candidate, text);
        if (result == platform::CreateResult::ok)
            kept = candidate;
        else if (result == platform::CreateResult::failed)
            break;
    }
    std::fill(text.begin(), text.end(), '\0');
    if (kept.empty())
        setError(error, "cannot keep a copy of " + path);
    return kept;
}

bool PairingStore::ensureIdentity(std::string* error, std::string* keptAs)
{
    return withStoreLock(
        [&]
        {
            std::string readError;
            const ReadOutcome outcome = readStore(&readError);
            if (outcome == ReadOutcome::ok)
                return true;
            // A store that cannot be read or parsed is left untouched, and starting fails instead
            // of replacing it.
            if (outcome == ReadOutcome::failed)
            {
                setError(error, readError);
                return false;
            }
            // No file, or one without a usable identity: the phones of such a file cannot have paired
            // with any identity this computer still has, so they are dropped with it.
            std::optional<Identity> generated;
            // If the file vanished while an identity is held, that identity is written back rather
            // than a new one made.
            if (!holdsIdentity())
            {
                generated = generateIdentity(error);
                if (!generated)
                    return false;
            }
            // A damaged file may still be mended by hand (or its sealing key brought back): it is kept.
            if (outcome == ReadOutcome::noIdentity)
            {
                // The copy must exist before writeStore replaces the file, so without one nothing
                // is written.
                const std::string copy = keepDamagedCopy(error);
                if (copy.empty())
                    return false;
                setError(keptAs, copy);
            }
            // Adopted only now, so a failed copy leaves no new identity in memory. If the write
            // below fails, the identity stays and the next call tries to write the same one.
            if (generated)
                identity = std::move(*generated);
            deviceList.clear();
            return writeStore(error);
        },
        error);
}

bool PairingStore::addDevice(const PairedDevice& device, std::string* error)
{
    return withStoreLock(
        [&]
        {
            // Writing after a failed read would put a stale list (or none) over phones that another
            // instance added, or over a file this version does not understand.
            switch (readStore(error))
            {
                case ReadOutcome::ok:
                // The list from the last successful read still stands here and is written with the
                // new phone: with A and B in memory, adding C writes all three.
                case ReadOutcome::noFile:
                    break;
                case ReadOutcome::noIdentity:
                    setError(error, "no identity in " + path);
                    return false;
                case ReadOutcome::failed:
                    return false;
            }
            // A phone that pairs again under the same id replaces its entry, new key included, so
            // adding does not create a second entry for an id.
            const auto same = std::find_if(deviceList.begin(), deviceList.end(),
                                           [&](const PairedDevice& d) { return d.id == device.id; });
            if (same != deviceList.end())
                *same = device;
            else
                deviceList.push_back(device);
            return writeStore(error);
        },
        error);
}

bool PairingStore::removeDevice(const DeviceId& id, std::string* error)
{
    return withStoreLock(
        [&]
        {
            switch (readStore(error))
            {
                case ReadOutcome::ok:
                    break;
                case ReadOutcome::noFile: // nothing on the disk to remove
                    return true;
                case ReadOutcome::noIdentity:
                    setError(error, "no identity in " + path);
                    return false;
                case ReadOutcome::failed:
                    return false;
            }
            const auto before = deviceList.size();
            deviceList.erase(std::remove_if(deviceList.begin(), deviceList.end(),
                                            [&](const PairedDevice& d) { return d.id == id; }),
                             deviceList.end());
            // An unknown id counts as success, and the file is not rewritten.
            if (deviceList.size() == before)
                return true;
            return writeStore(error);
        },
        error);
}

// Reports no errors. If the read fails, the result is the last list held in memory; if the lock
// file cannot be opened, it is empty.
std::vector<PairedDevice> PairingStore::devices()
{
    std::vector<PairedDevice> copy;
    withStoreLock(
        [&]
        {
            std::string ignored;
            readStore(&ignored);
            copy = deviceList;
            return true;
        },
        nullptr);
    return copy;
}

// No value means either that the phone is not paired or that the store could not be read; only the
// second sets `error`. Since `error` is not cleared here, it should be empty on entry for the two
// to be told apart.
std::optional<PairedDevice> PairingStore::findDevice(const DeviceId& id, std::string* error)
{
    std::optional<PairedDevice> found;
    withStoreLock(
        [&]
        {
            std::string readError;
            switch (readStore(&readError))
            {
                case ReadOutcome::ok:
                    break;
                case ReadOutcome::noFile:
                    return true;
                case ReadOutcome::noIdentity:
                    setError(error, "no identity in " + path);
                    return false;
                case ReadOutcome::failed:
                    // Falls back to a general text so that a failed read does not look like an
                    // unknown phone.
                    setError(error, readError.empty() ? "cannot read " + path : readError);
                    return false;
            }
            for (const PairedDevice& device : deviceList)
            {
                if (constantTimeEqual(device.id.data(), id.data(), id.size()))
                {
                    found = device;
                    break;
                }
            }
            return true;
        },
        error);
    return found;
}

} // namespace brovanelle
