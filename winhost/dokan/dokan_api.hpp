// The user-mode file-system library interface as this repository defines it: the records and
// entry points that `dokan2.dll` exports, with wide texts as NUL-terminated UTF-16 (char16_t).
#pragma once

#include <cstdint>

extern "C" {

using NTSTATUS = std::int32_t;
using DOKAN_BOOL = int;
using DOKAN_HANDLE = void*;

// A 64-bit count of 100 ns ticks in two halves, joined as high * 2^32 + low. Its alignment is that
// of a 32-bit field, so join the halves by shifting rather than reading it through a 64-bit
// pointer.
struct DOKAN_FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

struct DOKAN_FIND_DATAW {  // WIN32_FIND_DATAW
    std::uint32_t dwFileAttributes;
    DOKAN_FILETIME ftCreationTime;
    DOKAN_FILETIME ftLastAccessTime;
    DOKAN_FILETIME ftLastWriteTime;
    // The high half comes first here, the reverse of DOKAN_FILETIME. A file of 5 GiB has high 1
    // and low 1073741824.
    std::uint32_t nFileSizeHigh;
    std::uint32_t nFileSizeLow;
    std::uint32_t dwReserved0;
    std::uint32_t dwReserved1;
    // The terminator counts, which leaves 259 UTF-16 units; a character outside the basic plane
    // uses two of them.
    char16_t cFileName[260];
    char16_t cAlternateFileName[14];
};

struct DOKAN_FIND_STREAM_DATA {  // WIN32_FIND_STREAM_DATA
    std::int64_t StreamSize;
    char16_t cStreamName[296];
};

struct DOKAN_HANDLE_FILE_INFORMATION {  // BY_HANDLE_FILE_INFORMATION
    std::uint32_t dwFileAttributes;
    DOKAN_FILETIME ftCreationTime;
    DOKAN_FILETIME ftLastAccessTime;
    DOKAN_FILETIME ftLastWriteTime;
    std::uint32_t dwVolumeSerialNumber;
    std::uint32_t nFileSizeHigh;
    std::uint32_t nFileSizeLow;
    std::uint32_t nNumberOfLinks;
    // stat_of joins the two halves into the 64-bit inode number it reports.
    std::uint32_t nFileIndexHigh;
    std::uint32_t nFileIndexLow;
};

// DokanCreateFileSystem compares the caller's Version field with a minimum of 200, not with this
// value.
inline constexpr std::uint16_t DOKAN_VERSION = 231;
// The options are single bits, combined with OR: write protection and case sensitivity together
// are 8 + 512 = 520.
inline constexpr std::uint32_t DOKAN_OPTION_ALT_STREAM = 4;
// start_letter_fs reads this bit once, at the mount; from then on fill_stat drops the owner's
// write bit from each mode.
inline constexpr std::uint32_t DOKAN_OPTION_WRITE_PROTECT = 8;
inline constexpr std::uint32_t DOKAN_OPTION_REMOVABLE = 32;
inline constexpr std::uint32_t DOKAN_OPTION_MOUNT_MANAGER = 64;
inline constexpr std::uint32_t DOKAN_OPTION_CASE_SENSITIVE = 512;
inline constexpr std::uint32_t DOKAN_MAX_SECURITY_DESCRIPTOR = 16384;

// The library keeps the pointer, not a copy, and hands it to callbacks through DokanOptions, so
// the caller must keep the record alive until DokanCloseHandle returns.
struct DOKAN_OPTIONS {
    std::uint16_t Version;
    DOKAN_BOOL SingleThread;
    std::uint32_t Options;
    std::uint64_t GlobalContext;
    // start_letter_fs accepts a capital letter alone, with ":" or with ":\", such as "K:\"; other
    // forms fail with a drive letter error.
    const char16_t* MountPoint;
    const char16_t* UNCName;
    std::uint32_t Timeout;
    std::uint32_t AllocationUnitSize;
    std::uint32_t SectorSize;
    // owner_of reads no further than this length, the array's size or the first NUL, whichever
    // comes first.
    std::uint32_t VolumeSecurityDescriptorLength;
    char VolumeSecurityDescriptor[DOKAN_MAX_SECURITY_DESCRIPTOR];
};

// One record accompanies an open from ZwCreateFile to CloseFile, so state set in one call is seen
// by the next. Calls that belong to no open, such as GetDiskFreeSpace, get a fresh one with only
// DokanOptions filled in.
struct DOKAN_FILE_INFO {
    // Set by the file system. After a failed create, a nonzero value still brings a CloseFile
    // call, so that what it refers to can be released.
    std::uint64_t Context;
    std::uint64_t DokanContext;
    DOKAN_OPTIONS* DokanOptions;
    void* ProcessingContext;
    std::uint32_t ProcessId;
    std::uint8_t IsDirectory;
    // Must be set before Cleanup runs. fs_unlink sets it after DeleteFile agrees; fs_rmdir sets it
    // before DeleteDirectory and clears it on refusal.
    std::uint8_t DeleteOnClose;
    std::uint8_t PagingIo;
    std::uint8_t SynchronousIo;
    std::uint8_t Nocache;
    // Set anew before each write, to 1 when the file was opened with O_APPEND.
    std::uint8_t WriteToEndOfFile;
};

using DOKAN_FILL_FIND_DATA = int (*)(DOKAN_FIND_DATAW* data, DOKAN_FILE_INFO* info);
using DOKAN_FILL_FIND_STREAM_DATA = DOKAN_BOOL (*)(DOKAN_FIND_STREAM_DATA* data, void* context);
using DOKAN_FILETIME_ARG = const DOKAN_FILETIME*;

// The order of the members is the binary layout shared with callers, so entries cannot be moved or
// inserted. Mounted and Unmounted may be null; the other operations that letter_fs uses are called
// without a test.
struct DOKAN_OPERATIONS {
    NTSTATUS (*ZwCreateFile)(const char16_t* FileName, void* SecurityContext, std::uint32_t DesiredAccess,
                             std::uint32_t FileAttributes, std::uint32_t ShareAccess, std::uint32_t CreateDisposition,
                             std::uint32_t CreateOptions, DOKAN_FILE_INFO* DokanFileInfo);
    // For a successful open, Cleanup comes first and CloseFile second, with the same record.
    void (*Cleanup)(const char16_t* FileName, DOKAN_FILE_INFO* DokanFileInfo);
    void (*CloseFile)(const char16_t* FileName, DOKAN_FILE_INFO* DokanFileInfo);
    // The count left in ReadLength becomes the result of the read, so it must be right even for a
    // short read.
    NTSTATUS (*ReadFile)(const char16_t* FileName, void* Buffer, std::uint32_t BufferLength,
                         std::uint32_t* ReadLength, std::int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*WriteFile)(const char16_t* FileName, const void* Buffer, std::uint32_t NumberOfBytesToWrite,
                          std::uint32_t* NumberOfBytesWritten, std::int64_t Offset, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*FlushFileBuffers)(const char16_t* FileName, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*GetFileInformation)(const char16_t* FileName, DOKAN_HANDLE_FILE_INFORMATION* Buffer,
                                   DOKAN_FILE_INFO* DokanFileInfo);
    // The callback has to be called before FindFiles returns and on the same thread, because
    // fill_entry finds its buffer through a thread-local pointer.
    NTSTATUS (*FindFiles)(const char16_t* FileName, DOKAN_FILL_FIND_DATA FillFindData, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*FindFilesWithPattern)(const char16_t* PathName, const char16_t* SearchPattern,
                                     DOKAN_FILL_FIND_DATA FillFindData, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*SetFileAttributes)(const char16_t* FileName, std::uint32_t FileAttributes,
                                  DOKAN_FILE_INFO* DokanFileInfo);
    // A null time means "leave as is": fs_utimens passes null for the creation time and for a time
    // marked UTIME_OMIT.
    NTSTATUS (*SetFileTime)(const char16_t* FileName, DOKAN_FILETIME_ARG CreationTime,
                            DOKAN_FILETIME_ARG LastAccessTime, DOKAN_FILETIME_ARG LastWriteTime,
                            DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*DeleteFile)(const char16_t* FileName, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*DeleteDirectory)(const char16_t* FileName, DOKAN_FILE_INFO* DokanFileInfo);
    // fs_rename passes 0 for RENAME_NOREPLACE and 1 otherwise.
    NTSTATUS (*MoveFile)(const char16_t* FileName, const char16_t* NewFileName, DOKAN_BOOL ReplaceIfExisting,
                         DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*SetEndOfFile)(const char16_t* FileName, std::int64_t ByteOffset, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*SetAllocationSize)(const char16_t* FileName, std::int64_t AllocSize, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*LockFile)(const char16_t* FileName, std::int64_t ByteOffset, std::int64_t Length,
                         DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*UnlockFile)(const char16_t* FileName, std::int64_t ByteOffset, std::int64_t Length,
                           DOKAN_FILE_INFO* DokanFileInfo);
    // All three are in bytes, with the total in the middle; fs_statfs divides them by 4096 to get
    // blocks.
    NTSTATUS (*GetDiskFreeSpace)(std::uint64_t* FreeBytesAvailable, std::uint64_t* TotalNumberOfBytes,
                                 std::uint64_t* TotalNumberOfFreeBytes, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*GetVolumeInformation)(char16_t* VolumeNameBuffer, std::uint32_t VolumeNameSize,
                                     std::uint32_t* VolumeSerialNumber, std::uint32_t* MaximumComponentLength,
                                     std::uint32_t* FileSystemFlags, char16_t* FileSystemNameBuffer,
                                     std::uint32_t FileSystemNameSize, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*Mounted)(const char16_t* MountPoint, DOKAN_FILE_INFO* DokanFileInfo);
    // Called when the loop ends without DokanCloseHandle, on the loop's own thread.
    // DokanCloseHandle joins that thread, so it has to be called from another one.
    NTSTATUS (*Unmounted)(DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*GetFileSecurity)(const char16_t* FileName, std::uint32_t* SecurityInformation,
                                void* SecurityDescriptor, std::uint32_t BufferLength, std::uint32_t* LengthNeeded,
                                DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*SetFileSecurity)(const char16_t* FileName, std::uint32_t* SecurityInformation,
                                void* SecurityDescriptor, std::uint32_t BufferLength, DOKAN_FILE_INFO* DokanFileInfo);
    NTSTATUS (*FindStreams)(const char16_t* FileName, DOKAN_FILL_FIND_STREAM_DATA FillFindStreamData,
                            void* FindStreamContext, DOKAN_FILE_INFO* DokanFileInfo);
};

using DokanInitFn = void (*)();
using DokanCreateFileSystemFn = int (*)(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                        DOKAN_HANDLE* instance);
using DokanCloseHandleFn = void (*)(DOKAN_HANDLE instance);
using DokanResetTimeoutFn = DOKAN_BOOL (*)(std::uint32_t timeout_ms, DOKAN_FILE_INFO* info);

}  // extern "C"
