// What the Start menu's shortcut and the autostart shortcut start: Brevio in %APPDATA%\Brevio,
// made when missing, so brevio.cfg has one place whatever starts the program. The twin of
// brevio-launch on Linux. A copy that runs there already shows its window instead (the
// program's own single-instance guard).
#include <windows.h>

#include <shlobj.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    PWSTR roaming = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &roaming)))
        return 1;
    std::wstring folder = std::wstring(roaming) + L"\\Brevio";
    CoTaskMemFree(roaming);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return 1;

    // brevio.exe beside this launcher, wherever the installer put both.
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, program.data(), DWORD(program.size()));
        if (n == 0)
            return 1;
        if (n < program.size()) {
            program.resize(n);
            break;
        }
        program.resize(program.size() * 2);
    }
    program.resize(program.rfind(L'\\') + 1);
    program += L"brevio.exe";

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, false, 0, nullptr,
                        folder.c_str(), &startup, &process))
        return 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
