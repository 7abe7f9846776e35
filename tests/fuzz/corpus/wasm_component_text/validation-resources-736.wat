(component (type $I (instance
      (type $R (resource (rep i32))))))
