// Sanitizer settings for the window and notification tests, built into the test program so that
// they hold however it is started. They only take effect in sanitizer builds.
//
// Qt Quick keeps decoded images and their textures in process-wide caches that it does not free
// before the leak check at exit; the suppressions name those caches, so full stacks are unwound.
// Qt GUI and Qt Quick also hand work to their own worker threads (image loading and scaling, the
// QML type loader), and Qt D-Bus to its connection thread through libdbus; they synchronize them
// inside the uninstrumented Qt and D-Bus libraries, which ThreadSanitizer cannot see. The app's own
// code runs on one thread, and the headless tests check it without any of these settings.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:QQuickPixmap\n"
         "leak:QQuickTextureFactory\n"
         "leak:QSGRenderContext::textureForFactory\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6DBus.so\n"
         "race:libdbus-1.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Qml.so\n"
         "race:libQt6Quick.so\n"
         "race:QWaitCondition\n";
}
