#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_internal.h"

namespace spoolpacer::platform {

namespace {

struct LocalMemory {
  void operator()(void* memory) const { LocalFree(memory); }
};
using OwnedDescriptor = std::unique_ptr<void, LocalMemory>;

// This process's account, as its token names it.
std::vector<BYTE> tokenUser() {
  HANDLE token = nullptr;
  std::vector<BYTE> user;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

PSID ownSid() {
  static const std::vector<BYTE> user = tokenUser();
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// A well-known account: SYSTEM, or the local Administrators group.
struct WellKnown {
  explicit WellKnown(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof sid;
    known = CreateWellKnownSid(type, nullptr, sid, &size);
  }
  PSID get() { return known ? static_cast<PSID>(sid) : nullptr; }
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  BOOL known = FALSE;
};

bool isTrusted(PSID sid) {
  static WellKnown system(WinLocalSystemSid);
  static WellKnown administrators(WinBuiltinAdministratorsSid);
  const PSID own = ownSid();
  return (own != nullptr && EqualSid(sid, own)) ||
         (system.get() != nullptr && EqualSid(sid, system.get())) ||
         (administrators.get() != nullptr && EqualSid(sid, administrators.get()));
}

// Every right that makes, renames, removes or writes anything in a folder,
// or changes who may.
constexpr ACCESS_MASK kChanging = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                  FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                                  GENERIC_WRITE | GENERIC_ALL;

}  // namespace

std::string accountTag() {
  const PSID own = ownSid();
  wchar_t* text = nullptr;
  if (own == nullptr || !ConvertSidToStringSidW(own, &text)) return "unknown";
  const std::string tag = narrow(text);
  LocalFree(text);
  return tag;
}

std::error_code checkOwnDirectory(const std::string& directory, FileInfo& info) {
  const HANDLE handle =
      CreateFileW(widePath(directory).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                  nullptr, OPEN_EXISTING, kOpenAnything | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  const auto refuse = [handle] {
    CloseHandle(handle);
    return std::make_error_code(std::errc::permission_denied);
  };
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return refuse();  // a link or a junction, or no folder at all
  }
  if (const std::error_code error = describeHandle(handle, false, info)) {
    CloseHandle(handle);
    return error;
  }
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &list, nullptr, &held) != ERROR_SUCCESS) {
    const std::error_code error = lastError();
    CloseHandle(handle);
    return error;
  }
  const OwnedDescriptor descriptor(held);
  // Created by an administrator, a folder may belong to the Administrators
  // group instead, as the token's default owner says.
  if (owner == nullptr || !isTrusted(owner) || list == nullptr) return refuse();
  for (DWORD index = 0; index < list->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(list, index, &entry)) return refuse();
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // Denials only take away; any other kind of grant is not ours.
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      return refuse();
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kChanging) != 0 && !isTrusted(sid)) {
      // Ours, but widened since (icacls ... /T over the spool, say).
      CloseHandle(handle);
      return make_error_code(FileFault::openToOthers);
    }
  }
  CloseHandle(handle);
  return {};
}

std::error_code makePrivateDirectory(const std::string& path) {
  // Protected from what the spool's folder passes on, and passing on its
  // own list to everything made inside: full control for this account,
  // SYSTEM and the Administrators, nobody else. (Wine keeps no access
  // lists: it accepts this and shows one made from the Unix permissions.)
  static WellKnown system(WinLocalSystemSid);
  static WellKnown administrators(WinBuiltinAdministratorsSid);
  EXPLICIT_ACCESSW grants[3] = {};
  const PSID sids[3] = {ownSid(), system.get(), administrators.get()};
  DWORD count = 0;
  for (const PSID sid : sids) {
    if (sid == nullptr) continue;
    EXPLICIT_ACCESSW& grant = grants[count++];
    grant.grfAccessPermissions = GENERIC_ALL;
    grant.grfAccessMode = SET_ACCESS;
    grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  }
  PACL list = nullptr;
  if (SetEntriesInAclW(count, grants, nullptr, &list) != ERROR_SUCCESS) return lastError();
  const OwnedDescriptor listMemory(list);
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return lastError();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  if (!CreateDirectoryW(widePath(path).c_str(), &attributes)) return lastError();
  return {};
}

namespace {

bool sameEntries(PACL one, PACL other) {
  if (one == nullptr || other == nullptr) return one == other;
  if (one->AceCount != other->AceCount) return false;
  for (DWORD index = 0; index < one->AceCount; ++index) {
    void* a = nullptr;
    void* b = nullptr;
    if (!GetAce(one, index, &a) || !GetAce(other, index, &b)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(a)->AceSize;
    if (size != static_cast<const ACE_HEADER*>(b)->AceSize || std::memcmp(a, b, size) != 0) {
      return false;
    }
  }
  return true;
}

// A file's discretionary access control list, and whether it is protected
// from what its folder passes on.
struct AccessList {
  OwnedDescriptor descriptor;
  PACL list = nullptr;
  bool isProtected = false;

  bool read(HANDLE file) {
    PSECURITY_DESCRIPTOR held = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                        nullptr, &held) != ERROR_SUCCESS) {
      return false;
    }
    descriptor.reset(held);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(held, &control, &revision)) return false;
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    return true;
  }

  bool sameAs(const AccessList& other) const {
    return isProtected == other.isProtected && sameEntries(list, other.list);
  }
};

}  // namespace

bool copyKeepsAccessOf(const std::string& outputDirectory, FileHandle sourceFile, const FileInfo&) {
  // A link keeps the descriptor the file got in the input folder, while a
  // copy is a new file of this process's in the output folder, with what
  // that folder passes on: how administrators grant a consumer its spool.
  // What a new file gets there (inherited entries, creator-owner entries
  // made this process's, or its default list) is best answered by making
  // one, which shares nothing and goes when closed, also if this process
  // dies. (Wine keeps no access control lists: it makes one up from the
  // Unix permissions, and makes nothing inherited.)
  AccessList own;
  if (!own.read(handleOf(sourceFile))) return false;
  static std::atomic<unsigned> counter{0};
  const std::string name =
      pathIn(outputDirectory, ".spoolpacer-access-" + std::to_string(GetCurrentProcessId()) + "-" +
                                  std::to_string(++counter) + ".tmp");
  const HANDLE probe =
      CreateFileW(widePath(name).c_str(), READ_CONTROL | DELETE, 0, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  AccessList fresh;
  const bool read = fresh.read(probe);
  CloseHandle(probe);
  return read && own.sameAs(fresh);
}

bool othersMayRenameIn(const FileInfo&) {
  // Renaming or deleting takes a right on the file or the folder's right to
  // delete children: the access lists that grant them are not read here.
  return false;
}

bool mayRemoveFrom(const FileInfo&, const FileInfo&) {
  // Access control lists decide, and checkDirectoryWritable asked them.
  return true;
}

}  // namespace spoolpacer::platform
