// How the plug-in's functions are called and exported: the one place that
// knows the calling convention and the export names of each platform.
#pragma once

#if defined(_WIN32)
// The host calls every function with the Windows standard-call convention.
// Both export names of each function come from exports.def.
#define TOLVEAV_CALL __stdcall
#define TOLVEAV_EXPORT_AS(function, exported_name)
#else
// The native build exports each function under its upper-case name only;
// everything else in the shared library stays hidden.
#define TOLVEAV_CALL
#define TOLVEAV_EXPORT_AS(function, exported_name)                                     \
    extern "C" __attribute__((visibility("default"), alias(#function))) decltype(function) \
        exported_name;
#endif
