// The guest's error numbers: its replies' status codes are Linux errno values whatever the host
// runs, so the host names them here rather than taking its own <cerrno>.
#pragma once

namespace qvproto::guest_errno {

inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kEIO = 5;
inline constexpr int kENXIO = 6;
inline constexpr int kEBADF = 9;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENODEV = 19;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kENFILE = 23;
inline constexpr int kEMFILE = 24;
inline constexpr int kETXTBSY = 26;
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kEROFS = 30;
inline constexpr int kENAMETOOLONG = 36;
inline constexpr int kENOSYS = 38;
inline constexpr int kENOTEMPTY = 39;
inline constexpr int kELOOP = 40;
inline constexpr int kEOVERFLOW = 75;
inline constexpr int kEILSEQ = 84;
inline constexpr int kEOPNOTSUPP = 95;
inline constexpr int kETIMEDOUT = 110;
inline constexpr int kESTALE = 116;
inline constexpr int kEUCLEAN = 117;
inline constexpr int kEDQUOT = 122;

}  // namespace qvproto::guest_errno
