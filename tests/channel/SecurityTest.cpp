// The security descriptors of an endpoint's objects, read back from the
// system: its inbound pipe, its name record and a value record it publishes
// are owned by the current user, admit nobody else, and carry a mandatory
// label that keeps lower integrity levels from writing or reading them.
// Under Wine neither the pipe's DACL nor the label is enforced; what can be
// shown here is that the system holds the descriptor the channel made.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "Endpoint.h"
#include "Registry.h"
#include "pontil/ShareAgent.h"

namespace {

class Quiet : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {}
};

std::vector<uint8_t> CurrentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const uint8_t* bytes = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

bool SidIs(PSID sid, const std::vector<uint8_t>& expected) {
    return sid && IsValidSid(sid) && GetLengthSid(sid) == expected.size() &&
           EqualSid(sid, const_cast<uint8_t*>(expected.data()));
}

// S-1-<authority>-<rid>
bool WellKnown(PSID sid, BYTE authority, DWORD rid) {
    const SID_IDENTIFIER_AUTHORITY* a = GetSidIdentifierAuthority(sid);
    return *GetSidSubAuthorityCount(sid) == 1 && a->Value[5] == authority && a->Value[0] == 0 &&
           *GetSidSubAuthority(sid, 0) == rid;
}

struct Expected {
    const char* object;
    DWORD user_access;  // 0: any, as long as only the user (and OWNER RIGHTS) appear
    bool owner_rights;  // an OWNER RIGHTS entry with READ_CONTROL alone
};

// Reads handle's owner, DACL and label back and checks them.
void CheckDescriptor(HANDLE handle, const Expected& expected) {
    SCOPED_TRACE(expected.object);
    PSID owner = nullptr;
    PACL dacl = nullptr, sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(handle, SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                  LABEL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, &sacl, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::vector<uint8_t> user = CurrentUserSid();
    EXPECT_TRUE(SidIs(owner, user)) << "the owner is not the current user";

    ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open it";
    bool user_seen = false, owner_rights_seen = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw));
        const ACE_HEADER* header = static_cast<ACE_HEADER*>(raw);
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
        const ACCESS_ALLOWED_ACE* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if (SidIs(sid, user)) {
            user_seen = true;
            if (expected.user_access) EXPECT_EQ(ace->Mask, expected.user_access);
        } else if (WellKnown(sid, 3, SECURITY_CREATOR_OWNER_RIGHTS_RID)) {
            owner_rights_seen = true;
            EXPECT_EQ(ace->Mask, static_cast<DWORD>(READ_CONTROL));
        } else {
            ADD_FAILURE() << "entry " << i << " admits someone else than the user";
        }
    }
    EXPECT_TRUE(user_seen);
    EXPECT_EQ(owner_rights_seen, expected.owner_rights);

    ASSERT_NE(sacl, nullptr) << "no mandatory label";
    int labels = 0;
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(sacl, i, &raw));
        if (static_cast<ACE_HEADER*>(raw)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        ++labels;
        const SYSTEM_MANDATORY_LABEL_ACE* ace = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(raw);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        // Every process here runs at high integrity: the label is medium.
        EXPECT_TRUE(WellKnown(sid, 16, SECURITY_MANDATORY_MEDIUM_RID)) << "not a medium label";
        EXPECT_EQ(ace->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP |
                                                SYSTEM_MANDATORY_LABEL_NO_READ_UP));
    }
    EXPECT_EQ(labels, 1);
    LocalFree(descriptor);
}

TEST(ChannelSecurity, PipeAndRecordsAdmitTheUserAloneAndNothingBelowMedium) {
    const std::wstring name = L"su_security_" + std::to_wstring(GetCurrentProcessId());
    Quiet quiet;
    CShareAgent endpoint(name, "t", &quiet, L"");
    ASSERT_EQ(endpoint.init_result(), CShareAgent::InitResult::kOpen);
    ASSERT_TRUE(endpoint.SetValue(L"sv_security_value_", "1"));

    HANDLE record = OpenFileMappingW(
        READ_CONTROL, FALSE, (L"Local\\rezchan.agent." + rezchan::EscapeName(name)).c_str());
    ASSERT_NE(record, nullptr) << GetLastError();
    CheckDescriptor(record, {"name record", rezchan::kNameRecordUserAccess, true});
    CloseHandle(record);

    HANDLE value =
        OpenFileMappingW(READ_CONTROL, FALSE, L"Local\\rezchan.value.sv_security_value_");
    ASSERT_NE(value, nullptr) << GetLastError();
    CheckDescriptor(value, {"value record", 0, false});
    CloseHandle(value);

    HWND window = static_cast<HWND>(endpoint.FindAgent(name.c_str()));
    ASSERT_NE(window, nullptr);
    // A client handle of the pipe reads the pipe's own descriptor; the
    // endpoint closes the connection, which never says hello.
    HANDLE pipe = CreateFileW(rezchan::PipeName(GetCurrentProcessId(), window).c_str(),
                              READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    CheckDescriptor(pipe, {"pipe", 0, false});
    CloseHandle(pipe);
}

}  // namespace
