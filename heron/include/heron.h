// heron.h - the display library the panel hands its messages to.
#pragma once

#if defined(__GNUC__)
#define HERON_API __attribute__((visibility("default")))
#else
#define HERON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Message styles.
enum { HERON_STYLE_NORMAL = 0, HERON_STYLE_COMICS = 1, HERON_STYLE_HORROR = 2 };

// Shows `text` in the given style with the fonts of `fontFolder`: writes one
// line to standard output naming the style, the font folder and the text.
// Control characters and backslashes in the texts are written as escapes, so
// the line stays one line; a style outside 0 to 2 is named as unknown, with
// its number. Returns 0, or -1 (and writes nothing) when a text is NULL.
HERON_API int msg(const char *text, const char *fontFolder, int style);

#ifdef __cplusplus
}
#endif
