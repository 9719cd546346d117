/* The smallest Windows program the linker makes: something for osslsigncode to sign and for the
   stamp tool to take a signature off, where the real downloader is not built. */
int main(void) { return 0; }
