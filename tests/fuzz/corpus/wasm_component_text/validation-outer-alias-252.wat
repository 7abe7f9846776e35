(component (alias outer 0 0 (core module $a)))
