// Console output of the test EFI loaders.  The including file defines the
// firmware types and `st`, the system table it was started with.
#pragma once

static void print(const char *s)
{
	u16 buf[128];
	unsigned n = 0;
	for (; *s; s++) {
		if (*s == '\n')
			buf[n++] = '\r';
		buf[n++] = (u8)*s;
		if (n > 120 || !s[1]) {
			buf[n] = 0;
			st->conout->output_string(st->conout, buf);
			n = 0;
		}
	}
}

static void print_hex(u64 v)
{
	char b[19];
	b[0] = '0';
	b[1] = 'x';
	for (int i = 0; i < 16; i++)
		b[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
	b[18] = 0;
	print(b);
}
