// Every message that the plug-in writes to its log, and the fixed texts it
// hands to the host, in one place. Formatted messages are printf formats that
// take their placeholders as listed beside them; outside text only ever goes
// in through a placeholder.
#pragma once

namespace tolveav::msg {

// Initialisation. Placeholders: the host's interface version, then 1.
inline constexpr char kApiVersionMismatch[] = "API version mismatch %d != %d";

// Stream scan. Placeholders: item name, size.
inline constexpr char kScanFile[] = "Scan file - %.100s - %lu";
// Placeholder: the TCP client's last error text.
inline constexpr char kCouldNotConnect[] = "Couldn't connect to tolveav process - %s";
// Placeholder: item name.
inline constexpr char kSendToServer[] = "Scan file - %.100s send to server";
// Placeholder: item name.
inline constexpr char kSentToServer[] = "Scan file - %.100s sent to server";
// Placeholders: item name, reply.
inline constexpr char kGotResponse[] = "Scan file - %.100s got response %.100s";
// Placeholder: reply.
inline constexpr char kUnexpectedResponse[] = "Unexpected response from TOLVEAV - %.900s";

// AV service process.
inline constexpr char kStarting[] = "starting tolveav process";
// Placeholder: the platform's error code of the failed start.
inline constexpr char kErrorStarting[] = "Error starting tolveav process - %d";
inline constexpr char kStopping[] = "stopping tolveav";
inline constexpr char kCouldNotFind[] = "couldn't find tolveav process";
inline constexpr char kTerminated[] = "terminated tolveav process";
inline constexpr char kEnded[] = "tolveav process ended";

// Retry and restart cycle.
inline constexpr char kDaemonNotRunning[] = "Daemon not running, try restart";
inline constexpr char kRestarting[] = "restarting tolveav process";
inline constexpr char kWaitingForEnd[] = "Waiting for tolveav process to end";
inline constexpr char kUnableToStop[] = "Unable to stop tolveav process";
inline constexpr char kWaitingForStart[] = "Waiting for tolveav process to start";
inline constexpr char kUnableToStart[] = "Unable to start tolveav process";
inline constexpr char kPermanentError[] = "unable to connect to tolveav process - permanent error";

// Texts handed to the host.
inline constexpr char kShortName[] = "TOLVEAV";
inline constexpr char kDisplayName[] = "TOLVE AV";
inline constexpr char kErrorConnecting[] = "Error connecting to AV server";
inline constexpr char kErrorCommunicating[] = "Error communicating with AV server";
// Placeholder: the error code, unsigned.
inline constexpr char kErrorCode[] = "Error %lu";
// Placeholders: plug-in version, engine text.
inline constexpr char kVersionText[] = "TOLVEAV Version %s\n%s";
inline constexpr char kEngineUnknown[] = "AV Engine version unknown";
// Placeholder: the TCP client's last error text.
inline constexpr char kEngineError[] = "Error -%s";
// Placeholders: database version, its update time.
inline constexpr char kEngineDatabase[] = "AV Database %s - Updated %s";
inline constexpr char kUpdateFailedTitle[] = "TOLVE Antivirus Update Failed";
// Placeholder: exit code or platform error code, unsigned.
inline constexpr char kUpdateFailedMessage[] =
    "The TOLVE Antivirus Update attempt failed with error %lu";

}  // namespace tolveav::msg
