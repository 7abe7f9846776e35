(component (import "a:b/c@2.0.0+" (func)))
