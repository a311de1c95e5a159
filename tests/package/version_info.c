/* Prints the version resource of a Windows module the way Explorer reads it:
 *   fixed 1.2.3.0 dll
 *   ProductName=...
 * one line per string of the module's first translation. Exit 1 when the
 * module has no version resource. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* Loads a module's whole version resource into one heap block, then answers each query with a
   pointer into that block, so nothing is copied out and the block has to outlive the last print.
   The fixed block is checked first, then the translation table, whose first pair selects the
   string table in which these names are looked up, in this order. */
static const char* const kNames[] = {
    "CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
    "OriginalFilename", "ProductName", "ProductVersion", "Comments"};

int main(int argc, char** argv) {
    DWORD handle = 0, size;
    void* data;
    VS_FIXEDFILEINFO* fixed = NULL;
    WORD* translation = NULL;
    UINT length = 0;
    size_t i;

    if (argc != 2) {
        fprintf(stderr, "usage: version_info MODULE\n");
        return 2;
    }
    size = GetFileVersionInfoSizeA(argv[1], &handle);
    if (size == 0) {
        fprintf(stderr, "%s: no version resource (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    data = malloc(size);
    if (!data || !GetFileVersionInfoA(argv[1], 0, size, data)) {
        fprintf(stderr, "%s: cannot read the version resource\n", argv[1]);
        return 1;
    }
    if (!VerQueryValueA(data, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BD) {
        fprintf(stderr, "%s: no fixed version information\n", argv[1]);
        return 1;
    }
    /* Each DWORD packs two 16-bit parts, high word first: MS 0x00010002 and LS 0x00030000 print as
       1.2.3.0. */
    printf("fixed %u.%u.%u.%u %s\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
           (unsigned)LOWORD(fixed->dwFileVersionLS),
           fixed->dwFileType == VFT_DLL ? "dll" : fixed->dwFileType == VFT_APP ? "app" : "other");
    /* Four bytes are one language and code page pair; further pairs are ignored. */
    if (!VerQueryValueA(data, "\\VarFileInfo\\Translation", (void**)&translation, &length) ||
        length < 2 * sizeof(WORD)) {
        fprintf(stderr, "%s: no translation table\n", argv[1]);
        return 1;
    }
    for (i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        char path[96];
        char* value = NULL;
        /* Language 0x0409 with code page 0x04B0 gives the key 040904b0; the zero padding matters
           because the key is always eight hex digits. */
        snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0],
                 translation[1], kNames[i]);
        /* A string the module lacks is skipped silently and leaves the exit code at 0. */
        if (VerQueryValueA(data, path, (void**)&value, &length) && length > 0)
            printf("%s=%s\n", kNames[i], value);
    }
    free(data);
    return 0;
}
