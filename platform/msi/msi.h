// Windows Installer (msi.dll) entry points used by the setup program, with their Windows names,
// arguments and results. Installed products and features are kept under DOVEL_MSI_HOME (see
// msistate.h); packages are read from real MSI files.
#pragma once

#include "winuser.h"

using MSIHANDLE = DWORD;

enum INSTALLSTATE : int {
  INSTALLSTATE_INVALIDARG = -2,
  INSTALLSTATE_UNKNOWN = -1,
  INSTALLSTATE_ADVERTISED = 1,
  INSTALLSTATE_ABSENT = 2,
  INSTALLSTATE_LOCAL = 3,
  INSTALLSTATE_SOURCE = 4,
  INSTALLSTATE_DEFAULT = 5,
};

enum INSTALLUILEVEL : int {
  INSTALLUILEVEL_NOCHANGE = 0,
  INSTALLUILEVEL_DEFAULT = 1,
  INSTALLUILEVEL_NONE = 2,
  INSTALLUILEVEL_BASIC = 3,
  INSTALLUILEVEL_REDUCED = 4,
  INSTALLUILEVEL_FULL = 5,
};

enum MSIINSTALLCONTEXT : int {
  MSIINSTALLCONTEXT_USERMANAGED = 1,
  MSIINSTALLCONTEXT_USERUNMANAGED = 2,
  MSIINSTALLCONTEXT_MACHINE = 4,
};

constexpr DWORD MSICODE_PRODUCT = 0;
constexpr DWORD MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE = 1;

constexpr DWORD ERROR_INSTALL_USEREXIT = 1602;
constexpr DWORD ERROR_INSTALL_FAILURE = 1603;
constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
constexpr DWORD ERROR_UNKNOWN_PROPERTY = 1608;
constexpr DWORD ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
constexpr DWORD ERROR_INSTALL_PACKAGE_INVALID = 1620;
constexpr DWORD ERROR_INSTALL_LOG_FAILURE = 1622;
constexpr DWORD ERROR_INVALID_COMMAND_LINE = 1639;
constexpr DWORD ERROR_SUCCESS_REBOOT_INITIATED = 1641;
constexpr DWORD ERROR_SUCCESS_REBOOT_REQUIRED = 3010;
constexpr DWORD ERROR_SUCCESS_RESTART_REQUIRED = 3011;

// Recorded in the calls log; returns the previous level.
INSTALLUILEVEL MsiSetInternalUI(INSTALLUILEVEL level, HWND* window);
// INSTALLSTATE_DEFAULT for an installed product, INSTALLSTATE_UNKNOWN otherwise.
INSTALLSTATE MsiQueryProductStateW(LPCWSTR product);
// INSTALLSTATE_LOCAL for an installed feature, INSTALLSTATE_ABSENT for one the installed
// product lacks, INSTALLSTATE_UNKNOWN when the product is not installed.
INSTALLSTATE MsiQueryFeatureStateW(LPCWSTR product, LPCWSTR feature);
// Properties "VersionString", "PackageName" and "InstalledProductName". Lengths are in
// characters without the terminator; a null buffer asks for the length.
UINT MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR value, DWORD* length);
UINT MsiOpenPackageExW(LPCWSTR packagePath, DWORD options, MSIHANDLE* handle);
// A property of an open package (empty when the package lacks it), lengths as above.
UINT MsiGetPropertyW(MSIHANDLE handle, LPCWSTR name, LPWSTR value, DWORD* length);
UINT MsiViewClose(MSIHANDLE view);
UINT MsiCloseHandle(MSIHANDLE handle);
// Recorded in the calls log.
UINT MsiSourceListClearAllW(LPCWSTR product, LPCWSTR userName, DWORD reserved);
UINT MsiSourceListSetInfoW(LPCWSTR product, LPCWSTR userSid, MSIINSTALLCONTEXT context,
                           DWORD options, LPCWSTR property, LPCWSTR value);
