// Screen, results and log output.
#ifndef KBN_OUTPUT_H
#define KBN_OUTPUT_H

int OutputStr(const char *text);
int OutputBoth(const char *text);

#endif
