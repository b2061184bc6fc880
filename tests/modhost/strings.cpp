// String services with the C library's behaviour.  The host must define
// these names itself: a module's 32-bit call could not reach the shared C
// library.  No C library header is included, so the definitions do not
// clash with its declarations.
extern "C" {
int vsprintf(char *buf, const char *fmt, __builtin_va_list ap);
int vsscanf(const char *buf, const char *fmt, __builtin_va_list ap);

int sprintf(char *buf, const char *fmt, ...)
{
	__builtin_va_list ap;
	__builtin_va_start(ap, fmt);
	int n = vsprintf(buf, fmt, ap);
	__builtin_va_end(ap);
	return n;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	__builtin_va_list ap;
	__builtin_va_start(ap, fmt);
	int n = vsscanf(buf, fmt, ap);
	__builtin_va_end(ap);
	return n;
}

unsigned long strnlen(const char *s, unsigned long count)
{
	unsigned long n = 0;
	while (n < count && s[n]) n++;
	return n;
}
}
