(component (import "a" (type $a (sub resource)))
    (import "[static]a.a" (func)))
