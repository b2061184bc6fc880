// A data word holding a link-time address: wrong once the image has moved.
extern "C" {
int bad_target;
int *bad_pointer_table[] = { &bad_target };
}
