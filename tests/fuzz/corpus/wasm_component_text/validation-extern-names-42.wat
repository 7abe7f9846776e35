(component (import "a:b/c@2.0x0" (func)))
