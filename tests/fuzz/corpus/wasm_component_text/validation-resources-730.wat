(component (type $C (component
      (type $R (resource (rep i32))))))
