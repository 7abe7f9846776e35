(component (alias outer 1 0 (core module $a)))
