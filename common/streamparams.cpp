/*
 * Fills the record's fixed text fields; a null text gives an empty string, and bytes past the
 * terminator keep their old contents.
 */
#include "streamparams.h"

void CopyText(char (&field)[kTextChars], const char* text)
{
    int i = 0;
    for (; text && text[i] && i < kTextChars - 1; ++i)
        field[i] = text[i];
    field[i] = 0;
}

void CopyText(char16_t (&field)[kTextChars], const char16_t* text)
{
    int i = 0;
    for (; text && text[i] && i < kTextChars - 1; ++i)
        field[i] = text[i];
    field[i] = 0;
}
