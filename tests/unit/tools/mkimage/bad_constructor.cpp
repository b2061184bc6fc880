// A global constructor: nothing runs it in the boot stage.
extern "C" {
int bad_source(void);
int bad_initialised = bad_source();
}
