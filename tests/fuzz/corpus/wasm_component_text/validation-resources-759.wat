(component (type $R (resource (rep i32) (dtor (core func 100)))))
