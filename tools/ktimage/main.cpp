// ktimage: a command-line host of the ktImage library.
//
//   ktimage info FILE...             what the library reads from each file
//   ktimage convert IN OUT           decode, re-encode (PNG, JPEG, BMP), optionally wrap
//   ktimage frames IN OUTDIR         every composited frame of an animation
//
// Built on the library's seventeen exports, but for compressed PNG output,
// which goes through libpng. Errors are one line each,
// naming the file; exit status 0 success, 1 a file failed, 2 usage error.
//
// This file holds the command line only; each verb lives in its own file.
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/ktimage/container_meta.h"
#include "tools/ktimage/errors.h"
#include "tools/ktimage/option_checks.h"
#include "tools/ktimage/output_file.h"
#include "tools/ktimage/platform.h"
#include "tools/ktimage/verbs.h"

using namespace ktool;

namespace {

// Examples in the help, in the shell of the platform: cmd.exe on Windows.
#ifdef _WIN32
const char kInfoExample[] = "Example: ktimage info C:\\pics\\photo.jpg \"C:\\pics\\my anim.gif\"";
// The caret carries a command over to the next line in cmd.exe. Indexes count from 0, so --frame 2
// is the third picture, and --time 50 is half a second in hundredths.
const char kConvertExamples[] =
    "Examples:\n"
    "  ktimage convert photo.jpg photo.png\n"
    "  ktimage convert \"my anim.gif\" third.png --frame 2\n"
    "  ktimage convert \"my anim.gif\" at-half-second.bmp --time 50\n"
    "  ktimage convert icon.png icon.wrz --nine 4,4,4,4 --rect 0,0,16,16 --rect 16,0,32,16 ^\n"
    "      --interval 120 --key ABCD --flag 1\n"
    "  ktimage convert \"my anim.gif\" anim.wrz --format raw --interval 100\n"
    "  ktimage convert - photo.png < photo.bmp\n"
    "  ktimage convert photo.jpg NUL --format png        (decode and encode only)\n";
const char kFramesExample[] = "Example: ktimage frames \"C:\\pics\\my anim.gif\" C:\\pics\\frames";
#else
const char kInfoExample[] = "Example: ktimage info samples/muybridge.gif samples/sprites.wrz";
// A backslash carries the command over in a Unix shell. The last example names its format because
// '-' has no extension to pick one from.
const char kConvertExamples[] =
    "Examples:\n"
    "  ktimage convert photo.jpg photo.png\n"
    "  ktimage convert anim.gif third.png --frame 2\n"
    "  ktimage convert anim.gif at-half-second.bmp --time 50\n"
    "  ktimage convert icon.png icon.wrz --nine 4,4,4,4 --rect 0,0,16,16 --rect 16,0,32,16 \\\n"
    "      --interval 120 --key ABCD --flag 1\n"
    "  ktimage convert anim.gif anim.wrz --format raw --interval 100\n"
    "  cat photo.bmp | ktimage convert - - --format png > photo.png\n";
const char kFramesExample[] = "Example: ktimage frames samples/muybridge.gif out/frames";
#endif

// Describes the whole command line, parses it into the option variables, then hands those to one
// verb and returns its status. The parser stores values through references, so the variables are
// declared here and live until the verb has run.
int Run(int argc, char** argv) {
    RemoveTempOnSignals();
    // Must come before any image passes through '-': in text mode Windows would translate line
    // ends and corrupt the bytes.
    UseBinaryStdio();

    CLI::App app{"Inspect and convert images with the ktImage library.", "ktimage"};
    // Exactly one verb per run; the dispatch below relies on it.
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", std::string("ktimage ") + KTIMAGE_VERSION,
                         "Print the version and exit");
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string verb;
        // With convert already recognised the hint reads "see ktimage convert --help"; if no verb
        // was parsed it is just "ktimage --help".
        for (const CLI::App* sub : failed->get_subcommands()) verb = " " + sub->get_name();
        return "ktimage: " + std::string(e.what()) + " (see ktimage" + verb + " --help)\n";
    });
    app.footer("Exit status: 0 success, 1 a file failed, 2 usage error. '-' reads standard\n"
               "input or writes standard output.");

    // info
    CLI::App* info = app.add_subcommand("info", "Show what the library reads from each file: format, "
                                                "size, alpha, frames, timeline, container metadata.");
    std::vector<std::string> infoFiles;
    bool infoJson = false, infoShort = false;
    info->add_option("FILE", infoFiles, "Image files ('-' for standard input)")
        ->type_name("")
        ->required();
    info->add_flag("--json", infoJson, "Machine-readable output: a JSON array, one object per file");
    // The name --json is looked up at this point, so that flag has to be added first. Giving both
    // is refused by the parser, and RunInfo never sees the two together.
    info->add_flag("-s,--short", infoShort, "One line per file")->excludes("--json");
    info->footer(
        "Frames are the pictures the tool delivers (convert --frame, frames): those of an\n"
        "animated GIF, WebP or PNG (APNG), 1 for a still image and for a container.\n"
        "Animation times are in 1/100 s (a WebP frame's milliseconds and an APNG frame's\n"
        "delay rounded, no delay counting as 10):\n"
        "the length, and for each frame the time it ends. A container's timeline is its own\n"
        "item, times as stored, in frame interval units. Alpha: yes or no as the PNG and\n"
        "WebP readers report it (no for BMP and JPEG); not reported for GIFs and containers.\n"
        "\n" +
        std::string(kInfoExample));

    // convert
    ConvertOptions conv;
    CLI::App* convert = app.add_subcommand(
        "convert", "Decode an image (a chosen GIF, WebP or APNG frame, by index or by time) and write "
                   "it as PNG, JPEG, BMP or WebP, optionally inside a WRZ container.");
    convert->add_option("IN", conv.in, "Input image ('-' for standard input)")->type_name("")->required();
    convert->add_option("OUT", conv.out,
                        "Output file ('-' for standard output); its extension picks the format "
                        "(.png, .jpg/.jpeg, .bmp, .webp; .wrz wraps a PNG)")
        ->type_name("")
        ->required();
    // The upper bound is the largest signed 32-bit value, because a frame index is passed on as an
    // int.
    auto* frameOpt = convert->add_option("--frame", conv.frame,
                                         "Frame index (default 0; only a GIF, WebP or APNG animation has more than one)")
                         ->type_name("N")
                         ->transform(WholeNumber(0, 0x7FFFFFFF));
    // A time is an unsigned 32-bit number, so the whole of that range is accepted.
    auto* timeOpt = convert->add_option("--time", conv.time,
                                        "GIF, WebP or APNG frame shown at this time, in hundredths of a second")
                        ->type_name("T")
                        ->transform(WholeNumber(0, 0xFFFFFFFF));
    // A frame is picked either by index or by time. The exclusion works in both directions, so the
    // order on the command line does not matter.
    frameOpt->excludes(timeOpt);
    // Looping has a meaning only for a time, so this flag without --time is a usage error.
    convert->add_flag("--no-loop", conv.noLoop,
                      "With --time: do not wrap times past the end (the last frame stays)")
        ->needs(timeOpt);
    // The check accepts any letter case but does not rewrite the value, so PNG arrives as typed
    // and the code that parses the name has to ignore case too. The empty description keeps the
    // list of choices out of the help, where the text already gives it.
    convert->add_option("--format", conv.format,
                        "Output format: png, jpeg (quality 50), bmp, webp (lossless); with --wrap also "
                        "raw (the input file's bytes wrapped unchanged)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "jpeg", "jpg", "bmp", "webp", "raw"}, CLI::ignore_case)
                    .description(""));
    convert->add_flag("--wrap", conv.wrap,
                      "Write the result inside a WRZ container (implied by the options below and "
                      "by a .wrz name; an input container's metadata is kept unless overridden)");
    convert->add_option("--nine", conv.meta.nine, "Nine-patch insets (left, top, right, bottom)")
        ->type_name("L,T,R,B")
        ->check(CheckQuad);
    // One value per --rect keeps a list option from swallowing the arguments that follow, such as
    // OUT. TakeAll then gathers the repeated uses in the order given.
    convert->add_option("--rect", conv.meta.rects, "A rectangle by its edges (repeatable, in order)")
        ->type_name("L,T,R,B")
        ->check(CheckQuad)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // The bounds are those of the 16-bit field that holds the interval.
    convert->add_option("--interval", conv.meta.interval,
                        "Frame interval (0 to 65535; readers take 1 to 100 as 100)")
        ->type_name("N")
        ->transform(WholeNumber(0, 65535));
    convert->add_option("--key", conv.meta.key, "Four-byte key: ABCD, or 0x and eight hex digits")
        ->type_name("KEY")
        ->check(CheckKey);
    // The flag is a single byte in the container, hence 255 at most.
    convert->add_option("--flag", conv.meta.flag, "Container flag byte (0 to 255)")
        ->type_name("N")
        ->transform(WholeNumber(0, 255));
    convert->add_flag("--store", conv.store,
                      "Write a PNG with the library's own encoder, uncompressed (default: "
                      "compressed through libpng, zlib level 6)");
    convert->add_flag("-v,--verbose", conv.verbose,
                      "Tell on standard error which frame was taken and what was written, with "
                      "its size");
    convert->footer(
        std::string(kConvertExamples) +
        "\n"
        "PNGs are compressed through libpng (zlib level 6, adaptive filters; RGB when every\n"
        "pixel is opaque); --store writes them with the library's encoder, uncompressed\n"
        "RGBA. JPEG and BMP come from the library's encoders: JPEG at its fixed quality 50,\n"
        "BMP top-down with 32 bits per pixel, WebP lossless with every pixel kept (method 0,\n"
        "quality 25). A container wraps whichever PNG was written.\n"
        "\n"
        "An existing OUT is replaced once the new file is complete: it keeps its mode (and\n"
        "its owner where that may be set); other hard links to it keep the old contents. A\n"
        "file you may not write (on Windows: read-only) is refused.");

    // frames
    FramesOptions fr;
    // The flag on the command line is the negative of FramesOptions::progress, so it is kept apart
    // and inverted after parsing.
    bool framesNoProgress = false;
    CLI::App* frames = app.add_subcommand(
        "frames", "Write every composited frame of an animation (one file for a still image), "
                  "named PREFIX-NNN.EXT by frame index.");
    frames->add_option("IN", fr.in, "Input image ('-' for standard input)")->type_name("")->required();
    frames->add_option("OUTDIR", fr.outDir, "Folder for the frames (created if missing)")->type_name("")->required();
    // raw is missing from this list, unlike in convert, since a single frame has no bytes of its
    // own in the input file to pass on. RunFrames refuses it as well.
    frames->add_option("--format", fr.format, "png (default), jpeg (quality 50), bmp or webp")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "jpeg", "jpg", "bmp", "webp"}, CLI::ignore_case).description(""));
    frames->add_option("--prefix", fr.prefix, "File name prefix (default: the input's name)")
        ->type_name("NAME");
    frames->add_flag("--store", fr.store,
                     "Write PNGs with the library's own encoder, uncompressed (default: "
                     "compressed through libpng, zlib level 6)");
    frames->add_flag("--no-progress", framesNoProgress, "No progress bar");
    frames->add_flag("-v,--verbose", fr.verbose, "Print each file written with its size, then the total");
    frames->footer(kFramesExample);

    // CLI11 would only say that a verb is required.
    const std::string verb = argc > 1 ? argv[1] : "";
    // Runs before the parser so that a mistyped verb is named in the message. Words starting with
    // '-' are let through for --help and --version, and an empty command line is left to the
    // parser, which asks for a verb.
    if (!verb.empty() && verb[0] != '-' && verb != "info" && verb != "convert" && verb != "frames") {
        std::cerr << "ktimage: unknown verb '" << argv[1]
                  << "' (expected info, convert or frames; see ktimage --help)" << std::endl;
        return kExitUsage;
    }
    try {
        // Help and version requests arrive as exceptions too. They derive from ParseError, so
        // their handlers must stand before it, or asking for help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit prints the message built by failure_message. Its return value is dropped because
        // CLI11 numbers its errors from 100 up, while this tool promises 2 for a usage error.
        app.exit(e);
        return kExitUsage;
    }

    try {
        // parsed() is true for the verb that was given. What the verb returns becomes the exit
        // status unchanged.
        if (info->parsed()) return RunInfo(infoFiles, infoJson, infoShort);
        if (convert->parsed()) return RunConvert(conv);
        if (frames->parsed()) {
            // Has to wait until parsing is done, since the flag has its final value only then.
            fr.progress = !framesNoProgress;
            return RunFrames(fr);
        }
    } catch (const UsageError& e) {
        // UsageError carries its text in a field and is caught by its own type. The verbs throw it
        // for combinations the parser does not know about, such as --store with a JPEG.
        std::cerr << "ktimage: " << e.what << std::endl;
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it has to be caught first to get its own
        // wording. A picture too large for memory ends here.
        std::cerr << "ktimage: out of memory" << std::endl;
        return kExitFailed;
    } catch (const std::exception& e) {
        // Takes the remaining library errors, such as one from a std::filesystem call made without
        // an error_code.
        std::cerr << "ktimage: " << e.what() << std::endl;
        return kExitFailed;
    }
    // Not reached while the parser insists on exactly one verb; it gives every path a return
    // value.
    return kExitUsage;
}

}  // namespace

#ifdef _WIN32
// The command line as UTF-16 (linked with -municode), made UTF-8 for the
// rest of the tool.
int wmain(int argc, wchar_t** wargv) {
    // Comes first so that messages printed later, file names included, are shown as UTF-8.
    UseUtf8Console();
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(Utf8FromWide(wargv[i]));
    std::vector<char*> argv;
    // Pointers are taken only once args is complete: another push_back could move the strings and
    // leave earlier pointers dangling. args must also outlive the call to Run.
    for (std::string& a : args) argv.push_back(&a[0]);
    // The C convention has argv[argc] as a null pointer; argc itself does not count it.
    argv.push_back(nullptr);
    return Run(argc, argv.data());
}
#else
// The arguments are passed on as they come, without the conversion that the Windows entry point
// makes.
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
