/*
 * Writes a report file when the process dies of a fatal signal or an uncaught exception. `install`
 * collects folder, version and loaded images in `Prepared` beforehand, so that `onSignal` can
 * format and write without the heap. An uncaught exception first reaches `onTerminate`, which
 * stores its message and stack and aborts, and SIGABRT then leads to the same `writeReport`. The
 * report is a header line followed by a JSON body, the layout `DiagnosticEvidence::crash` reads.
 * Alternate stacks belong to single threads: `install` sets one for its caller, and other threads
 * get theirs from `prepareThread`.
 */
#include "CrashHandler.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "AtomicFile.h"
#include "BuildSettings.h"
#include "CrashReports.h"
#include "DiagnosticEvidence.h"
#include "Uuid.h"

namespace lumeno::CrashHandler {

namespace {

// The capacities are fixed because the handler cannot allocate; whatever exceeds one is cut or
// left out.
constexpr int frameCapacity = 64;
constexpr std::size_t imageCapacity = 512;
constexpr std::size_t segmentCapacity = 8;
constexpr std::size_t reportCapacity = 512 * 1024;
constexpr std::size_t messageCapacity = 2048;
constexpr std::size_t folderCapacity = 4096;
constexpr std::size_t alternateStackSize = 128 * 1024;
// SIGABRT has to be in this list, since the abort in `onTerminate` relies on it to get its report
// written.
constexpr std::array<int, 7> fatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// One loaded program or library. `segments` holds half-open address ranges, start included and end
// excluded. `buildId` has room for 64 bytes as hexadecimal plus the terminator, and stays empty
// when no such note is found.
struct Image {
    std::array<char, 256> name{};
    std::array<char, 1024> path{};
    std::array<char, 129> buildId{};
    std::uintptr_t base = 0;
    std::array<std::pair<std::uintptr_t, std::uintptr_t>, segmentCapacity> segments{};
    std::size_t segmentCount = 0;
};

// All of it is written before the handlers are installed, or by the terminate handler before it
// raises SIGABRT; the signal handler only reads it.
struct Prepared {
    std::array<char, folderCapacity> folder{};
    std::array<char, 64> version{};
    std::array<char, 40> incident{};
    std::array<char, 256> osVersion{};
    std::array<Image, imageCapacity> images{};
    std::size_t imageCount = 0;
    // The exception fields are filled by `onTerminate` and are meaningful when `hasException` is
    // true.
    std::array<char, messageCapacity> exceptionMessage{};
    bool hasException = false;
    std::array<void*, frameCapacity> exceptionFrames{};
    int exceptionFrameCount = 0;
    // Kept here and not in a local variable, because 512 KiB would not fit on the 128 KiB
    // alternate stack.
    std::array<char, reportCapacity> report{};
    std::array<char, 4200> reportPath{};
    std::array<char, 4200> temporaryPath{};
};

// Non-null also marks the handler as installed. It is not freed, as a signal may need it until the
// process ends.
Prepared* prepared = nullptr;
// The first crash takes this flag and keeps it, so a second crashing thread or a fault inside the
// handler cannot write over the shared buffers.
std::atomic<bool> handling{false};

// Leaves the bytes unchanged, which a path needs in order to still name the same folder; text that
// is too long is cut to fit its terminator.
void copyText(char* into, std::size_t capacity, const char* text) {
    std::size_t length = std::strlen(text);
    if (length >= capacity) length = capacity - 1;
    std::memcpy(into, text, length);
    into[length] = '\0';
}

// Bytes that do not form UTF-8 become '?', so the report stays valid JSON.
void copyUtf8(char* into, std::size_t capacity, const char* text) {
    std::size_t out = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    // Keeps room for a four-byte character and the terminator before each step, so a character is
    // not split at the end of the buffer.
    while (bytes[i] != 0 && out + 5 < capacity) {
        unsigned char lead = bytes[i];
        std::size_t width = lead < 0x80              ? 1
                            : (lead >> 5) == 0x6    ? 2
                            : (lead >> 4) == 0xE    ? 3
                            : (lead >> 3) == 0x1E   ? 4
                                                    : 0;
        bool valid = width != 0;
        // The terminating zero is not a continuation byte, so a character cut off at the end of
        // the text stops the check there instead of reading past it.
        for (std::size_t k = 1; valid && k < width; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
        if (!valid) {
            into[out++] = '?';
            // Skips just the one bad byte, so a valid character right after it is still
            // recognised.
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < width; ++k) into[out++] = static_cast<char>(bytes[i + k]);
        i += width;
    }
    into[out] = '\0';
}

// ---- Formatting without the heap, locks or locale: only what a signal handler may do.

class Writer {
public:
    // The buffer is borrowed and must outlive the writer. No terminator is added; `length` marks
    // the end of the text.
    Writer(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void raw(const char* text) {
        while (*text) put(*text++);
    }
    void string(const char* text) {
        put('"');
        for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
            if (*c == '"' || *c == '\\') {
                put('\\');
                put(static_cast<char>(*c));
            } else if (*c < 0x20) {
                raw("\\u00");
                put(hexDigit(*c >> 4));
                put(hexDigit(*c & 0xF));
            } else {
                put(static_cast<char>(*c));
            }
        }
        put('"');
    }
    // Digits come out lowest first and are then written in reverse. `width` is a minimum filled
    // with zeros, so 7 with width 2 gives "07"; the largest 64-bit value has 20 digits and fits.
    void number(std::uint64_t value, int width = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int pad = count; pad < width; ++pad) put('0');
        while (count > 0) put(digits[--count]);
    }
    void hex(std::uint64_t value) {
        raw("0x");
        char digits[16];
        int count = 0;
        do {
            digits[count++] = hexDigit(static_cast<unsigned>(value & 0xF));
            value >>= 4;
        } while (value != 0);
        while (count > 0) put(digits[--count]);
    }
    void key(const char* name) {
        string(name);
        put(':');
    }
    // Only whole reports are written; one that did not fit is cut to a valid end.
    bool overflowed() const { return overflow_; }
    std::size_t length() const { return length_; }
    const char* data() const { return buffer_; }

private:
    static char hexDigit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }
    void put(char c) {
        // One byte stays free, which the path built in `writeReport` uses for its terminator. Once
        // the buffer is full, further characters are dropped and the flag stays set.
        if (length_ + 1 >= capacity_) {
            overflow_ = true;
            return;
        }
        buffer_[length_++] = c;
    }

    char* buffer_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    bool overflow_ = false;
};

struct CivilTime {
    std::uint64_t year, month, day, hour, minute, second, millisecond;
};

// Days since 1970 to a calendar date (proleptic Gregorian), in plain arithmetic.
CivilTime civil(const timespec& time) {
    std::int64_t seconds = time.tv_sec;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division rounds towards zero, so a time before 1970 needs a step back: -1 second becomes day
    // -1 with 86399 seconds.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years that begin in March the leap day comes
    // last, and each 400-year era has exactly 146097 days.
    days += 719468;
    std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t dayOfEra = days - era * 146097;
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 19723 after 1970 becomes 739191: era 5, day 8706 of it,
    // year 23, day 306 of that year and month index 10, which gives 2024-01-01.
    std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<std::uint64_t>(year),         static_cast<std::uint64_t>(month),
            static_cast<std::uint64_t>(day),          static_cast<std::uint64_t>(rest / 3600),
            static_cast<std::uint64_t>(rest / 60 % 60), static_cast<std::uint64_t>(rest % 60),
            static_cast<std::uint64_t>(time.tv_nsec / 1000000)};
}

struct SignalInfo {
    const char* name;
    const char* exceptionType;
};

// Pairs the signal with a Mach-style exception name. The texts are literals, so the handler can
// use them without allocating.
SignalInfo describe(int number) {
    switch (number) {
        case SIGSEGV: return {"SIGSEGV", "EXC_BAD_ACCESS"};
        case SIGBUS: return {"SIGBUS", "EXC_BAD_ACCESS"};
        case SIGILL: return {"SIGILL", "EXC_BAD_INSTRUCTION"};
        case SIGFPE: return {"SIGFPE", "EXC_ARITHMETIC"};
        case SIGABRT: return {"SIGABRT", "EXC_CRASH"};
        case SIGTRAP: return {"SIGTRAP", "EXC_BREAKPOINT"};
        case SIGSYS: return {"SIGSYS", "EXC_CRASH"};
        default: return {"SIGNAL", "EXC_CRASH"};
    }
}

// Gives the instruction being executed, not the memory address whose access failed. The layout of
// the context depends on the processor; where it is not covered the result is 0.
std::uintptr_t faultAddress(const void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// The images are those loaded when `install` ran. An address in a library loaded later, or in no
// image at all, gives -1.
long imageOf(std::uintptr_t address) {
    for (std::size_t i = 0; i < prepared->imageCount; ++i) {
        const Image& image = prepared->images[i];
        for (std::size_t s = 0; s < image.segmentCount; ++s) {
            if (address >= image.segments[s].first && address < image.segments[s].second) return static_cast<long>(i);
        }
    }
    return -1;
}

// An address inside an image is written as an offset, so 0x5010 in an image based at 0x5000
// becomes 16. That stays comparable between runs that load the image elsewhere. Outside all images
// the absolute address is written without an index.
void writeFrames(Writer& out, void* const* frames, int count) {
    out.raw("[");
    for (int i = 0; i < count; ++i) {
        auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        long image = imageOf(address);
        if (i > 0) out.raw(",");
        out.raw("{");
        if (image >= 0) {
            out.key("imageIndex");
            out.number(static_cast<std::uint64_t>(image));
            out.raw(",");
            out.key("imageOffset");
            out.number(address - prepared->images[static_cast<std::size_t>(image)].base);
        } else {
            out.key("imageOffset");
            out.number(address);
        }
        out.raw("}");
    }
    out.raw("]");
}

// The order must match `prepared->images`, because "imageIndex" in the frames is a position in
// this list.
void writeImages(Writer& out) {
    out.raw("[");
    for (std::size_t i = 0; i < prepared->imageCount; ++i) {
        const Image& image = prepared->images[i];
        if (i > 0) out.raw(",");
        out.raw("{");
        out.key("name");
        out.string(image.name.data());
        out.raw(",");
        out.key("path");
        out.string(image.path.data());
        out.raw(",");
        out.key("uuid");
        out.string(image.buildId.data());
        out.raw(",");
        out.key("base");
        out.number(image.base);
        out.raw("}");
    }
    out.raw("]");
}

// A write may take just part of the data or be interrupted by a signal, so it is repeated from
// where it stopped until nothing is left or another error occurs.
void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

void writeReport(int number, void* context) {
    timespec moment{};
    ::clock_gettime(CLOCK_REALTIME, &moment);
    CivilTime date = civil(moment);
    SignalInfo info = describe(number);

    void* frames[frameCapacity];
    int frameCount = ::backtrace(frames, frameCapacity);
    // Start at the faulting instruction, leaving out this handler's own frames.
    std::uintptr_t fault = faultAddress(context);
    // If no frame equals the faulting address, this stays 0 and the whole stack is reported, the
    // handler's frames included.
    int first = 0;
    for (int i = 0; i < frameCount; ++i) {
        if (reinterpret_cast<std::uintptr_t>(frames[i]) == fault) {
            first = i;
            break;
        }
    }

    Writer out(prepared->report.data(), prepared->report.size());
    // The header must stay on one line, because the reader splits the report at the first line
    // break. Breaks inside values are escaped by `Writer::string`.
    out.raw("{");
    out.key("app_name");
    out.string(DiagnosticEvidence::crashProcessName);
    out.raw(",");
    out.key("app_version");
    out.string(prepared->version.data());
    out.raw(",");
    out.key("bug_type");
    out.string("309");
    out.raw(",");
    out.key("incident_id");
    out.string(prepared->incident.data());
    out.raw(",");
    out.key("os_version");
    out.string(prepared->osVersion.data());
    out.raw(",");
    out.key("timestamp");
    out.raw("\"");
    out.number(date.year, 4);
    out.raw("-");
    out.number(date.month, 2);
    out.raw("-");
    out.number(date.day, 2);
    out.raw(" ");
    out.number(date.hour, 2);
    out.raw(":");
    out.number(date.minute, 2);
    out.raw(":");
    out.number(date.second, 2);
    out.raw(".");
    // The reader's date form shows four fraction digits, so 123 milliseconds are written as 1230.
    // The zone is fixed because `civil` computes UTC.
    out.number(date.millisecond * 10, 4);
    out.raw(" +0000\"}\n{");
    // Taken after the body's opening brace, so the short body below can replace everything behind
    // it and still be valid JSON.
    std::size_t headerLength = out.length();

    out.key("procName");
    out.string(DiagnosticEvidence::crashProcessName);
    out.raw(",");
    out.key("pid");
    out.number(static_cast<std::uint64_t>(::getpid()));
    out.raw(",");
    out.key("exception");
    out.raw("{");
    out.key("type");
    out.string(info.exceptionType);
    out.raw(",");
    out.key("signal");
    out.string(info.name);
    // Set when the abort came from `onTerminate`; for other signals there is no message to give.
    if (prepared->hasException) {
        out.raw(",");
        out.key("message");
        out.string(prepared->exceptionMessage.data());
    }
    out.raw("},");
    out.key("termination");
    out.raw("{");
    out.key("namespace");
    out.string("SIGNAL");
    out.raw(",");
    out.key("code");
    out.number(static_cast<std::uint64_t>(number));
    out.raw("},");
    out.key("threads");
    // Just the crashing thread is listed, and the "triggered" flag is what the reader picks its
    // frames by.
    out.raw("[{");
    out.key("id");
    out.number(static_cast<std::uint64_t>(::gettid()));
    out.raw(",");
    out.key("triggered");
    out.raw("true,");
    out.key("frames");
    writeFrames(out, frames + first, frameCount - first);
    out.raw("}],");
    if (prepared->hasException) {
        out.key("lastExceptionBacktrace");
        // The stack as `onTerminate` saw it, separate from the signal's own stack under "threads".
        writeFrames(out, prepared->exceptionFrames.data(), prepared->exceptionFrameCount);
        out.raw(",");
        out.key("asi");
        out.raw("{");
        out.key(DiagnosticEvidence::crashProcessName);
        out.raw("[");
        out.string(prepared->exceptionMessage.data());
        out.raw("]},");
    }
    out.key("usedImages");
    writeImages(out);
    out.raw("}\n");

    std::size_t length = out.length();
    if (out.overflowed()) {
        // Keep the header; a body that did not fit is replaced by the bare facts.
        Writer small(prepared->report.data() + headerLength, prepared->report.size() - headerLength);
        small.key("procName");
        small.string(DiagnosticEvidence::crashProcessName);
        small.raw(",");
        small.key("exception");
        small.raw("{");
        small.key("type");
        small.string(info.exceptionType);
        small.raw(",");
        small.key("signal");
        small.string(info.name);
        // Closes the exception and the body, whose opening brace stands before `headerLength`.
        small.raw("}}\n");
        length = headerLength + small.length();
    }

    // The file is readable by its owner alone, and a symbolic link at this name is refused. A
    // leftover from an earlier process with the same number is overwritten.
    int fd = ::open(prepared->temporaryPath.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // The data is flushed to disk before the rename, so the final name should not appear ahead of
    // the content.
    writeAll(fd, prepared->report.data(), length);
    ::fsync(fd);
    ::close(fd);
    // The name carries the moment of the crash; until the rename the report is invisible to readers.
    Writer name(prepared->reportPath.data(), prepared->reportPath.size());
    name.raw(prepared->folder.data());
    name.raw("/");
    name.raw(DiagnosticEvidence::crashProcessName);
    name.raw("-");
    // A crash in process 77 on 2025-03-07 at 14:05:09.123 UTC adds "2025-03-07-140509-123-77" to
    // the name. The process number keeps apart two processes that crash in the same millisecond.
    name.number(date.year, 4);
    name.raw("-");
    name.number(date.month, 2);
    name.raw("-");
    name.number(date.day, 2);
    name.raw("-");
    name.number(date.hour, 2);
    name.number(date.minute, 2);
    name.number(date.second, 2);
    name.raw("-");
    name.number(date.millisecond, 3);
    name.raw("-");
    name.number(static_cast<std::uint64_t>(::getpid()));
    name.raw(CrashReports::extension);
    prepared->reportPath[name.length()] = '\0';
    ::rename(prepared->temporaryPath.data(), prepared->reportPath.data());
}

void onSignal(int number, siginfo_t*, void* context) {
    // The calls in the handler may change errno, which belongs to the interrupted code.
    int saved = errno;
    if (!handling.exchange(true)) writeReport(number, context);
    // Die of the same signal, with the default action, once this handler returns.
    struct sigaction fallback {};
    // The signal is blocked while its own handler runs, so the raise below leaves it pending; it
    // takes effect on return, and the default action must be in place by then.
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    errno = saved;
    ::raise(number);
}

// Not a signal context: the exception is still alive, and the stack still holds the throw site.
void onTerminate() {
    // Composed in a local buffer first, so the shared message is touched only after the check of
    // `handling` below.
    std::array<char, messageCapacity> text{};
    if (auto current = std::current_exception()) {
        const char* mangled = nullptr;
        // The type is available even for a thrown value that is not a std::exception.
        if (const std::type_info* type = abi::__cxa_current_exception_type()) mangled = type->name();
        int status = 0;
        char* demangled = mangled ? abi::__cxa_demangle(mangled, nullptr, nullptr, &status) : nullptr;
        std::string typeName = demangled ? demangled : (mangled ? mangled : "unknown");
        // The demangled name was allocated with malloc and has already been copied into
        // `typeName`; freeing null does nothing.
        std::free(demangled);
        std::string what;
        // Rethrowing gives access to what(). A std::runtime_error saying "disk full" yields
        // "uncaught exception of type std::runtime_error: disk full"; other thrown types leave
        // just the type name.
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        std::string message = "uncaught exception of type " + typeName + (what.empty() ? "" : ": " + what);
        copyUtf8(text.data(), text.size(), message.c_str());
    } else {
        copyText(text.data(), text.size(), "terminate called without an active exception");
    }
    // When a report is already being written these fields are left alone, because that report
    // reads them.
    if (prepared && !handling.load()) {
        prepared->exceptionMessage = text;
        prepared->exceptionFrameCount = ::backtrace(prepared->exceptionFrames.data(), frameCapacity);
        prepared->hasException = true;
    }
    // Raises SIGABRT, whose handler writes the report. A terminate handler must not return.
    std::abort();
}

// Called by dl_iterate_phdr once per loaded image; a non-zero result ends the walk, here when the
// table is full. The entry is filled in place and counted at the end.
int collectImage(dl_phdr_info* info, std::size_t, void* executablePath) {
    if (prepared->imageCount >= imageCapacity) return 1;
    Image& image = prepared->images[prepared->imageCount];
    image = Image{};
    const char* path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : static_cast<const char*>(executablePath);
    // The main program is listed first with an empty name and gets the executable's path; a later
    // entry without a name is recorded as the kernel's vdso.
    if (prepared->imageCount > 0 && (!info->dlpi_name || !info->dlpi_name[0])) path = "[vdso]";
    const char* slash = std::strrchr(path, '/');
    copyUtf8(image.path.data(), image.path.size(), path);
    copyUtf8(image.name.data(), image.name.size(), slash ? slash + 1 : path);
    // This is the distance between the addresses in the file and those in memory, so a frame's
    // offset is an address as the file's own symbols use it.
    image.base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && image.segmentCount < segmentCapacity) {
            // The loaded parts are kept as separate ranges, so an address in a gap between them is
            // not credited to this image.
            image.segments[image.segmentCount++] = {info->dlpi_addr + header.p_vaddr,
                                                    info->dlpi_addr + header.p_vaddr + header.p_memsz};
        }
        if (header.p_type != PT_NOTE || image.buildId[0] != '\0') continue;
        const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        const unsigned char* end = note + header.p_memsz;
        // A note is a header, a name and a description, the latter two padded to multiples of 4: a
        // name of 5 bytes takes 8. The walk goes from note to note within the segment.
        while (note + sizeof(ElfW(Nhdr)) <= end) {
            const auto* nhdr = reinterpret_cast<const ElfW(Nhdr)*>(note);
            const unsigned char* name = note + sizeof(ElfW(Nhdr));
            const unsigned char* desc = name + ((nhdr->n_namesz + 3) & ~3u);
            // The end of the description lies behind the name as well, so this one test covers
            // both before either is read.
            if (desc + nhdr->n_descsz > end) break;
            if (nhdr->n_type == NT_GNU_BUILD_ID && nhdr->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                // Each byte becomes two hexadecimal digits, 0xa5 becoming "a5". The entry was
                // zeroed above, so the text is terminated.
                std::size_t count = std::min<std::size_t>(nhdr->n_descsz, (image.buildId.size() - 1) / 2);
                for (std::size_t b = 0; b < count; ++b) {
                    image.buildId[2 * b] = "0123456789abcdef"[desc[b] >> 4];
                    image.buildId[2 * b + 1] = "0123456789abcdef"[desc[b] & 0xF];
                }
                break;
            }
            note = desc + ((nhdr->n_descsz + 3) & ~3u);
        }
    }
    ++prepared->imageCount;
    return 0;
}

// A thread's own alternate stack, from its first prepareThread() to its end.
class ThreadStack {
public:
    ThreadStack() {
        stack_t current{};
        // A thread that already has an alternate stack keeps it; `memory_` then stays null and the
        // destructor does nothing.
        if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
        // Anonymous pages take up memory once they are touched, so a thread that does not crash
        // pays little for its stack.
        void* memory = ::mmap(nullptr, alternateStackSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t own{};
        own.ss_sp = memory;
        own.ss_size = alternateStackSize;
        if (::sigaltstack(&own, nullptr) != 0) {
            ::munmap(memory, alternateStackSize);
            return;
        }
        memory_ = memory;
    }
    ~ThreadStack() {
        if (!memory_) return;
        // The stack is switched off before it is unmapped; otherwise a later signal on this thread
        // would run on memory that is gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory_, alternateStackSize);
    }
    // A copy would unmap the same memory a second time.
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;

private:
    void* memory_ = nullptr;
};

}  // namespace

// The first call on a thread creates its stack, and later calls do nothing. Without one, a thread
// that has used up its normal stack has no room left to run the handler.
void prepareThread() { thread_local ThreadStack stack; }

// The first successful call decides folder and version; later calls return success and ignore
// theirs. A call that fails leaves `prepared` null, so it can be repeated.
Status install(const std::filesystem::path& folder, const std::string& version) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (prepared) return Ok{};
    if (auto made = AtomicFile::ensureDirectory(folder); !made) return made.error();
    // A report that cannot be deleted now is tried again at the next start; the handler matters more.
    (void)CrashReports::prune(folder, static_cast<double>(::time(nullptr)));
    std::string folderText = folder.lexically_normal().string();
    while (folderText.size() > 1 && folderText.back() == '/') folderText.pop_back();
    // Leaves room for the slash, the process name, date, numbers and extension, so the later path
    // texts fit their arrays.
    if (folderText.size() + 200 > folderCapacity) {
        return Error::make(Error::posixDomain, ENAMETOOLONG, "The crash report folder's path is too long.");
    }

    auto* state = new Prepared();
    copyText(state->folder.data(), state->folder.size(), folderText.c_str());
    copyUtf8(state->version.data(), state->version.size(), version.c_str());
    copyText(state->incident.data(), state->incident.size(), Uuid::random().string().c_str());
    utsname system{};
    if (::uname(&system) == 0) {
        std::string os = std::string(system.sysname) + " " + system.release + " " + system.machine;
        copyUtf8(state->osVersion.data(), state->osVersion.size(), os.c_str());
    }
    std::string temporary = folderText + "/." + DiagnosticEvidence::crashProcessName + "-" +
                            std::to_string(::getpid()) + CrashReports::extension + ".tmp";
    copyText(state->temporaryPath.data(), state->temporaryPath.size(), temporary.c_str());
    // Must come before the images are collected, because `collectImage` writes through this
    // pointer. The handlers are installed further down, so they do not meet a half-filled state.
    prepared = state;

    std::array<char, 4096> executable{};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ssize_t length = ::readlink("/proc/self/exe", executable.data(), executable.size() - 1);
    if (length <= 0) copyText(executable.data(), executable.size(), DiagnosticEvidence::crashProcessName);
    ::dl_iterate_phdr(collectImage, executable.data());

    // The first backtrace loads the unwinder, which must not happen inside the handler.
    void* warmUp[2];
    ::backtrace(warmUp, 2);

    // Static, so it lives as long as the process and is no leak at a normal exit.
    alignas(16) static char alternateStack[alternateStackSize];
    stack_t alternate{};
    alternate.ss_sp = alternateStack;
    alternate.ss_size = alternateStackSize;
    ::sigaltstack(&alternate, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onSignal;
    // SA_SIGINFO delivers the context that `faultAddress` reads, and SA_ONSTACK moves the handler
    // to the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int number : fatalSignals) ::sigaction(number, &action, nullptr);
    // Set after the signal handlers, since `onTerminate` depends on the one for SIGABRT.
    std::set_terminate(onTerminate);
    return Ok{};
}

Status install() {
    auto folder = CrashReports::defaultDirectory();
    if (!folder) return folder.error();
    return install(*folder, build::clientVersion);
}

}  // namespace lumeno::CrashHandler
