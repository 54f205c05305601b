// The service copying a local file against CopyFileW.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

// The service copying a local file for QVAP_StartDownloadFile (start to the
// text callback that follows the closed file) against CopyFileW in the host.
void Host::Copy() {
    const std::wstring source = temp_ + L"\\copy-source.bin";
    // Widened before the shift, so that 4096 MiB and more do not overflow 32 bits; 3 MiB gives
    // 3145728 bytes.
    const uint64_t bytes = uint64_t(n_.copy_mib) << 20;
    {
        // The share mode is 0, so nobody else can open the source until this block ends and closes
        // the handle.
        const rezwin::UniqueFileHandle f(
            ::CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        if (!f) Fail("cannot create the copy source");
        std::vector<char> block(1 << 20);
        // Keeps the low byte: i = 2 gives 269, stored as 13. As 131 is odd, the pattern runs
        // through all 256 byte values before it repeats.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (uint32_t i = 0; i < n_.copy_mib; ++i) {
            DWORD w = 0;
            if (!::WriteFile(f.get(), block.data(), static_cast<DWORD>(block.size()), &w, nullptr))
                Fail("cannot fill the copy source");
        }
    }
    const std::wstring dest_service = temp_ + L"\\copy-service.bin";
    const std::wstring dest_raw = temp_ + L"\\copy-raw.bin";
    const auto service_copy = [&] {
        // A number of its own for each run, so that Texts and States below count this run's
        // callbacks alone.
        const uintptr_t user = next_user_++;
        ::DeleteFileW(dest_service.c_str());
        const double t0 = Now();
        if (!api.StartDownloadFile(
                hostkit::Utf8(source).c_str(), "", "", 0, hostkit::Utf8(dest_service).c_str(), "",
                0, "", static_cast<int>(user), nullptr, reinterpret_cast<void*>(&OnCodes),
                reinterpret_cast<void*>(&OnText), 0, ""))
            Fail("copy: the start was not sent");
        if (!WaitFor(
                [&] {
                    // A last state of 3 or more ends the wait too, so a failure that brings no
                    // text is reported at once and not after 120 s.
                    return Texts(user) > 0 || (!States(user).empty() && States(user).back() >= 3);
                },
                120000))
            Fail("copy: no end reported");
        const double t = Now() - t0;
        // The wait may have ended on a state alone, hence the second look at the text. The clock
        // has already stopped.
        if (Texts(user) == 0 || FileSize(dest_service) != bytes)
            Fail("copy: the service's copy is incomplete");
        return t;
    };
    const auto raw_copy = [&] {
        ::DeleteFileW(dest_raw.c_str());
        const double t0 = Now();
        if (!::CopyFileW(source.c_str(), dest_raw.c_str(), FALSE)) Fail("CopyFileW failed");
        const double t = Now() - t0;
        if (FileSize(dest_raw) != bytes) Fail("CopyFileW copied too little");
        return t;
    };
    // These two results are dropped.
    service_copy();  // both read the source from the page cache from now on
    raw_copy();
    std::vector<std::pair<double, double>> rounds;
    const double mib = double(n_.copy_mib);
    for (int r = 0; r < n_.copy_rounds; ++r) {
        double a = 0, b = 0;
        // MiB over seconds: 256 MiB in 0.5 s is 512. Each lambda fills its own variable, so the
        // pair keeps its order whichever runs first.
        BackToBack(
            r, [&] { a = mib / service_copy(); }, [&] { b = mib / raw_copy(); });
        rounds.push_back({a, b});
        Say("copy round %d: %.0f MiB/s, CopyFileW %.0f MiB/s", r + 1, a, b);
    }
    ::DeleteFileW(dest_service.c_str());
    ::DeleteFileW(dest_raw.c_str());
    ::DeleteFileW(source.c_str());
    // Rates, where more is better, hence ">=" where the time rows have "<=".
    Figure(FigureJson("reference service copy of a " + std::to_string(n_.copy_mib) + " MiB file",
                      "MiB/s", "rate", ">=", 0.9, "every", "CopyFileW", rounds));
}

}  // namespace bench
