(component binary "\00asm" "\0c\00\01\00")
