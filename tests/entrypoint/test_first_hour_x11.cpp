// Window tests of the default start: the program started without flags, driven by keys.
