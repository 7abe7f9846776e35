(component (alias outer 0 0 (component $a)))
