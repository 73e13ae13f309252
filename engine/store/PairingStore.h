#pragma once

#include "engine/security/Identity.h"
#include "engine/store/PairedDevice.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brovanelle
{
namespace platform
{
class DataProtection;
}

// The computer's identity and the paired phones, in one small file per user shared by every instance of
// the program and the plug-in. The file is the only source of truth: each operation locks the companion
// ".lock" file, reads the whole file again, changes what it must and writes it back through ".tmp".
//
// Lock order: `mutex`, then the lock file, then (inside reading and generation) cryptoMutex().
class PairingStore
{
public:
    explicit PairingStore(std::string storePath);
    ~PairingStore();

    PairingStore(const PairingStore&) = delete;
    PairingStore& operator=(const PairingStore&) = delete;

    // The file "pairing" in the user's data folder.
    static std::string defaultPath();

    // True when the file holds an identity (read, or newly made and saved) and this object holds it. A
    // file without a usable identity (a damaged character, a lost sealing key) is replaced by a new
    // identity with no phones; its old content is first kept beside it under a name of its own that no
    // later copy reuses, and *keptAs receives that name. When no copy can be kept, nothing is replaced.
    bool ensureIdentity(std::string* error, std::string* keptAs = nullptr);
    // True when the file was saved with the device in it; a device with the same id is replaced in place.
    bool addDevice(const PairedDevice& device, std::string* error);
    // Removes every device with that id. True when none was there or the file was saved without them.
    bool removeDevice(const DeviceId& id, std::string* error);
    // The phones after a fresh read; after a failed read, those of the last good one.
    std::vector<PairedDevice> devices();
    // The first phone with that id after a fresh read, or none. When the store cannot be read (the lock
    // file does not open, the file cannot be read or understood, or it holds no usable identity), there is
    // no answer either way: none, and *error says why, so that such a phone is not taken for an unknown
    // one. No file at all means no paired phone.
    std::optional<PairedDevice> findDevice(const DeviceId& id, std::string* error = nullptr);

    // Set once, under `mutex`, by the first operation that finds or makes an identity, and never changed
    // afterwards: the engine reads it without locking once ensureIdentity has succeeded.
    Identity identity;

private:
    enum class ReadOutcome
    {
        ok,
        noFile,     // the store does not exist yet
        noIdentity, // it exists but holds no usable key or certificate
        failed      // it could not be read or understood; the text says why
    };

    bool holdsIdentity() const { return !identity.certPem.empty(); }
    bool withStoreLock(const std::function<bool()>& body, std::string* error);
    ReadOutcome readStore(std::string* error);
    bool writeStore(std::string* error);
    // Copies the file as it is now to the first free "<path>.damaged-N"; that name, or empty on failure.
    std::string keepDamagedCopy(std::string* error);

    const std::string path;
    std::vector<PairedDevice> deviceList; // guarded by mutex
    std::unique_ptr<platform::DataProtection> protection;
    std::mutex mutex;
};

} // namespace brovanelle
