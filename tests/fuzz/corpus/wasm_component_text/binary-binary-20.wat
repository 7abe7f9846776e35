(component binary "\ffasm" "\0d\00\01\00")
